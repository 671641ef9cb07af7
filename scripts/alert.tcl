# alert.tcl -- alert boxes: a message with one or more buttons.
#
# The engine reports its errors and warnings through AlertBox (with the
# title "$VERSION (Error)" or "$VERSION (Warning)") and reads the pressed
# button from LAST_ALERT_RETURN afterwards. Messages and titles are shown as
# they are: they are never evaluated.

# Default settings of the alert boxes (the array alertBox).
proc InitAlertBox {} {
    global alertBox LAST_ALERT_RETURN
    foreach key {activeBackground activeForeground background font foreground} {
        set alertBox($key) ""
    }
    # Seconds after which the first button is pressed on its own (0 = never).
    set alertBox(after) 0
    set alertBox(anchor) nw
    set alertBox(justify) center
    set alertBox(toplevelName) .alertBox
    # Number of the last button pressed.
    set alertBox(button) 0
    # Counts the boxes built, so that a late automatic press or a stale
    # callback never reaches a newer box of the same name.
    set alertBox(serial) 0
    if {![info exists LAST_ALERT_RETURN]} {
        set LAST_ALERT_RETURN 0
    }
}

# Shows `message` in a box titled `title`. With button labels the call waits
# until a button is pressed and returns its number, counted from 0 (also kept
# in LAST_ALERT_RETURN). Without labels the box gets one OK button that runs
# `command` (a script of the caller) and the call returns at once.
proc AlertBox {{message "Alert message"} {command ""} {geometry "350x150"} {title "Alert box"} args} {
    global alertBox LAST_ALERT_RETURN
    if {![info exists alertBox(toplevelName)]} {
        InitAlertBox
    }
    set top $alertBox(toplevelName)
    AlertBoxRemove $top
    if {[info exists ::kiv_quitting] && [llength $args] > 0} {
        # The program is ending: answer with the cautious choice at once.
        set LAST_ALERT_RETURN [expr {[llength $args] - 1}]
        return $LAST_ALERT_RETURN
    }
    set serial [incr alertBox(serial)]
    set alertBox(current,$top) $serial
    set labels $args
    if {[llength $labels] == 0} {
        set labels [list OK]
    }
    if {[llength $args] > 0} {
        set command ""
    }
    AlertBoxBuild $top $serial $message $title $labels $command
    AlertBoxPlace $top $geometry
    focus $top.buttons.b0
    if {[string is double -strict $alertBox(after)] && $alertBox(after) > 0} {
        after [expr {int($alertBox(after) * 1000)}] [list AlertBoxAutoPress $top $serial]
    }
    if {[llength $args] == 0} {
        return
    }

    # Until a button records its number the result is the last button (the
    # cautious choice: Cancel, No, Continue), which also stands when the box
    # is closed some other way or replaced by a newer one.
    set alertBox(result,$serial) [expr {[llength $args] - 1}]
    catch {grab $top}
    catch {tkwait window $top}
    set result $alertBox(result,$serial)
    unset alertBox(result,$serial)
    set LAST_ALERT_RETURN $result
    return $result
}

# As AlertBox, the message being the contents of the file `file`.
proc AlertBoxFile {{file ""} {command ""} {geometry "350x150"} {title "Alert box"} args} {
    if {$file eq ""} {
        puts stderr "No filename specified"
        return
    }
    if {[catch {open $file r} chan]} {
        puts stderr $chan
        return
    }
    set failed [catch {read $chan} text]
    catch {close $chan}
    if {$failed} {
        puts stderr $text
        return
    }
    return [AlertBox $text $command $geometry $title {*}$args]
}

# As AlertBox, the message being read from the open channel `chan`, which is
# closed afterwards.
proc AlertBoxFd {{chan ""} {command ""} {geometry "350x150"} {title "Alert box"} args} {
    if {$chan eq ""} {
        puts stderr "No filedescriptor specified"
        return
    }
    set failed [catch {read $chan} text]
    catch {close $chan}
    if {$failed} {
        puts stderr $text
        return
    }
    return [AlertBox $text $command $geometry $title {*}$args]
}

# Releases and destroys a box that is still up.
proc AlertBoxRemove {top} {
    if {[winfo exists $top]} {
        catch {grab release $top}
        destroy $top
    }
}

# Builds the box: the message and one button per label.
proc AlertBoxBuild {top serial message title labels command} {
    global alertBox
    toplevel $top
    wm withdraw $top
    wm title $top $title
    wm iconname $top $title
    wm protocol $top WM_DELETE_WINDOW [list AlertBoxPress $top $serial [expr {[llength $labels] - 1}] ""]

    label $top.message -text $message -anchor $alertBox(anchor) -justify $alertBox(justify)
    frame $top.buttons
    set i 0
    foreach text $labels {
        button $top.buttons.b$i -text $text -command [list AlertBoxPress $top $serial $i $command]
        pack $top.buttons.b$i -side left -expand 1 -padx 5 -pady 5
        incr i
    }
    pack $top.buttons -side bottom -fill x
    pack $top.message -side top -fill both -expand 1 -padx 5 -pady 5

    AlertBoxStyle $top.message {background foreground font}
    foreach b [winfo children $top.buttons] {
        AlertBoxStyle $b {background foreground font activeBackground activeForeground}
    }
    AlertBoxStyle $top {background}
    AlertBoxStyle $top.buttons {background}
    bind $top <Return> [list AlertBoxReturn $top]
    bind $top <FocusIn> [list AlertBoxFocusIn $top %W]
    bind $top.buttons.b0 <Map> [list AlertBoxFocusIn $top $top]
}

# The keyboard focus reaching the box itself goes on to its first button.
# The focus asked for while the box was not yet shown is lost when the
# buttons are mapped after the box, so this runs again once they are.
proc AlertBoxFocusIn {top w} {
    if {$w eq $top && [winfo exists $top.buttons.b0] && [winfo ismapped $top.buttons.b0]
            && [focus -lastfor $top] eq $top} {
        focus $top.buttons.b0
    }
}

# Applies the non-empty settings of alertBox to widget `w`.
proc AlertBoxStyle {w keys} {
    global alertBox
    foreach key $keys {
        if {$alertBox($key) ne ""} {
            catch {$w configure -[string tolower $key] $alertBox($key)}
        }
    }
}

# Sizes the box from `geometry` (WIDTHxHEIGHT; anything else gives 350x150),
# within 100x100 .. 1000x1000, tall enough for its message, and shows it in
# the middle of the screen.
proc AlertBoxPlace {top geometry} {
    set width 350
    set height 150
    if {[regexp {^\s*([0-9]+)x([0-9]+)} $geometry -> w h]} {
        scan $w %d width
        scan $h %d height
    }
    set width [expr {min(max($width, 100), 1000)}]
    set height [expr {min(max($height, 100), 1000)}]
    $top.message configure -wraplength [expr {$width - 10}]
    update idletasks
    set needed [expr {[winfo reqheight $top.message] + [winfo reqheight $top.buttons] + 10}]
    set height [expr {min(max($height, $needed), 1000)}]
    wm minsize $top 100 100
    wm maxsize $top 1000 1000
    set x [expr {max(([winfo screenwidth $top] - $width) / 2, 0)}]
    set y [expr {max(([winfo screenheight $top] - $height) / 2, 0)}]
    wm geometry $top ${width}x${height}+$x+$y
    wm deiconify $top
}

# A button of box `serial` was pressed: records its number, closes the box,
# then runs the caller's command (boxes without labels).
proc AlertBoxPress {top serial number command} {
    global alertBox
    if {![AlertBoxIsCurrent $top $serial]} {
        return
    }
    set alertBox(button) $number
    if {[info exists alertBox(result,$serial)]} {
        set alertBox(result,$serial) $number
    }
    AlertBoxRemove $top
    if {$command ne ""} {
        uplevel #0 $command
    }
}

# The automatic press after alertBox(after) seconds: the first button.
proc AlertBoxAutoPress {top serial} {
    if {[AlertBoxIsCurrent $top $serial]} {
        $top.buttons.b0 invoke
    }
}

# Return presses the button that has the focus (or had it last, while the
# box itself holds the keyboard focus).
proc AlertBoxReturn {top} {
    set w [focus]
    if {$w eq "" || [winfo parent $w] ne "$top.buttons"} {
        set w [focus -lastfor $top]
    }
    if {$w ne "" && [winfo parent $w] eq "$top.buttons"} {
        $w invoke
    }
}

# Whether `top` is still the box numbered `serial`.
proc AlertBoxIsCurrent {top serial} {
    global alertBox
    return [expr {[winfo exists $top.buttons.b0] && [info exists alertBox(current,$top)]
                  && $alertBox(current,$top) == $serial}]
}
