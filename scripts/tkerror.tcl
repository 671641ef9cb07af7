# tkerror.tcl -- errors of scripts run from the event loop.
#
# Button commands, bindings and timer callbacks that fail are not fatal: the
# interpreter hands their errors to bgerror, which passes them to tkerror.
# tkerror appends an error record to the error log and shows the error in a
# dialog that can open the full record. The interpreter's own `error` command
# is left as it is: the library code of Tcl and Tk relies on it unwinding.

# Tk 8.6 hands background errors to bgerror, with errorInfo already set.
proc bgerror {msg} {
    tkerror $msg
}

set tkerrorDialog(serial) 0

# The line that frames an error record.
proc tkerror_stars {} {
    return [string trimright [string repeat "* " 34]]
}

# Logs and shows the error `msg`. Never fails itself: a failing tkerror
# would hand the error to the toolkit's own dialog.
proc tkerror {msg} {
    global VERSION errorInfo
    if {[string match "no more colors*" $msg]} {
        catch {puts "$VERSION: $msg"}
        return
    }
    if {[info exists errorInfo]} {
        set trace $errorInfo
    } else {
        set trace "tkerror: variable errorInfo doesn't exist!?"
    }
    set record [tkerror_record $msg $trace]
    set log [tkerror_log $record]
    if {[info exists ::kiv_quitting]} {
        # The program is ending: the error is logged, nobody waits for a dialog.
        catch {puts stderr "$VERSION: tcl runtime error: $msg"}
        return
    }
    if {[catch {tkerror_dialog $msg $record $log} failure]} {
        catch {puts stderr "$VERSION: tcl runtime error: $msg\n$trace"}
        catch {puts stderr "tkerror: $failure"}
    }
    return
}

# The error record as it goes to the log file: the message, date, system,
# stack trace and the request to report the error.
proc tkerror_record {msg trace} {
    global VERSION HOST_VENDOR HOST_CPU HOST_OS
    set date [clock format [clock seconds] -format "%a %b %e %H:%M:%S %Z %Y"]
    set stars [tkerror_stars]
    set record ""
    append record $stars\n
    append record "$VERSION: tcl runtime error: \n$msg\n" \n
    append record "Date  : $date" \n
    append record "System: $HOST_VENDOR $HOST_CPU" \n
    append record "OS    : $HOST_OS\n" \n
    append record "Stack trace:\n" \n
    append record $trace \n
    append record \n $stars \n
    return $record
}

# The request to report the error.
proc tkerror_request {} {
    set text "Please report this error, together with the action that caused it,\n"
    append text "to the maintainers of MBone Kiv (see the manual page for the address).\n"
    return $text
}

# Appends `text` as it is to the first error log that can be written
# (working directory, home, /tmp); returns its name, or "" when none could
# be written.
proc error_log_append {text} {
    global env
    set candidates [list ./kiv.errorlog]
    if {[info exists env(HOME)] && $env(HOME) ne ""} {
        lappend candidates [file join $env(HOME) kiv.errorlog]
    }
    lappend candidates /tmp/kiv.errorlog
    foreach file $candidates {
        if {[catch {open $file a} chan]} {
            continue
        }
        set failed [catch {puts -nonewline $chan $text}]
        if {[catch {close $chan}] || $failed} {
            continue
        }
        return $file
    }
    return ""
}

# Appends `record` with the request to report it to the error log; returns
# the log's name, or "" when none could be written.
proc tkerror_log {record} {
    return [error_log_append "$record[tkerror_request][tkerror_stars]\n\n"]
}

# The dialog: OK ends it, "See Stack Trace" opens the full record. A newer
# error replaces a dialog that is still up (as if its OK was pressed).
proc tkerror_dialog {msg record log} {
    global VERSION tkerrorDialog
    set w .tkerrorDialog
    if {[winfo exists $w]} {
        tkerror_dialog_done $w $tkerrorDialog(serial) 0
    }
    set text "$VERSION Error:\n\n$msg\n\n"
    set full $record
    if {$log ne ""} {
        append text "This error was logged in file: \"$log\"\n\n"
        append full "This error was logged in file: \"$log\"" \n
    }
    append text [tkerror_request]
    append full [tkerror_request] [tkerror_stars] \n\n

    set serial [incr tkerrorDialog(serial)]
    set tkerrorDialog(button,$serial) -1
    toplevel $w -class Dialog
    wm withdraw $w
    wm title $w "$VERSION Error in Tcl Script"
    wm iconname $w Dialog
    wm protocol $w WM_DELETE_WINDOW [list tkerror_dialog_done $w $serial 0]
    frame $w.top
    label $w.top.bitmap -bitmap error
    label $w.top.msg -text $text -justify left -wraplength 480
    pack $w.top.bitmap -side left -padx 10 -pady 10 -anchor n
    pack $w.top.msg -side left -fill both -expand 1 -padx 10 -pady 10
    frame $w.buttons
    button $w.buttons.ok -text OK -default active -command [list tkerror_dialog_done $w $serial 0]
    button $w.buttons.trace -text "See Stack Trace" -command [list tkerror_dialog_done $w $serial 1]
    pack $w.buttons.ok $w.buttons.trace -side left -expand 1 -padx 10 -pady 5
    pack $w.top -side top -fill both -expand 1
    pack $w.buttons -side bottom -fill x
    bind $w <Return> [list $w.buttons.ok invoke]
    tkerror_center $w

    focus $w.buttons.ok
    catch {grab $w}
    while {$tkerrorDialog(button,$serial) < 0} {
        vwait tkerrorDialog(button,$serial)
    }
    set button $tkerrorDialog(button,$serial)
    unset tkerrorDialog(button,$serial)
    if {$button == 1} {
        tkerror_trace $full
    }
}

# A button of dialog `serial` was pressed (or the dialog was replaced).
proc tkerror_dialog_done {w serial button} {
    global tkerrorDialog
    if {[info exists tkerrorDialog(button,$serial)] && $tkerrorDialog(button,$serial) < 0} {
        set tkerrorDialog(button,$serial) $button
    }
    if {$serial == $tkerrorDialog(serial) && [winfo exists $w]} {
        catch {grab release $w}
        destroy $w
    }
}

# The window with the full error record.
proc tkerror_trace {record} {
    global VERSION
    set w .tkerrorTrace
    if {[winfo exists $w]} {
        destroy $w
    }
    toplevel $w -class ErrorTrace
    wm withdraw $w
    wm title $w "$VERSION Stack Trace for Error"
    wm iconname $w "Stack Trace"
    button $w.ok -text OK -command [list destroy $w]
    frame $w.frame
    text $w.frame.text -width 70 -height 20 -wrap none \
        -yscrollcommand [list $w.frame.vscroll set] -xscrollcommand [list $w.hscroll set]
    scrollbar $w.frame.vscroll -command [list $w.frame.text yview]
    scrollbar $w.hscroll -orient horizontal -command [list $w.frame.text xview]
    pack $w.ok -side bottom -pady 5
    pack $w.hscroll -side bottom -fill x
    pack $w.frame.vscroll -side right -fill y
    pack $w.frame.text -side left -fill both -expand 1
    pack $w.frame -side top -fill both -expand 1
    $w.frame.text insert end $record
    $w.frame.text mark set insert 1.0
    $w.frame.text see 1.0
    tkerror_center $w
}

# Shows `w` in the middle of the screen.
proc tkerror_center {w} {
    update idletasks
    set x [expr {max(([winfo screenwidth $w] - [winfo reqwidth $w]) / 2, 0)}]
    set y [expr {max(([winfo screenheight $w] - [winfo reqheight $w]) / 2, 0)}]
    wm geometry $w +$x+$y
    wm deiconify $w
}
