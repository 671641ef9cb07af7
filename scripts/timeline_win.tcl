# timeline_win.tcl -- the Timeline window: the whole session drawn as one
# strip per medium (activity per slice of time, index marks by kind, silent
# gaps, the current position and the range played since playing started).
# A click seeks to the time under the pointer; the view zooms and scrolls;
# the picture is redrawn about once a second, so that it follows a
# recording in progress. The picture is painted by `kiv_quality picture`
# from the index files alone.

set timeline(start) 0
set timeline(end) 0
set timeline(length) 0
set timeline(follow) 1
set timeline(bytes) 0
set timeline(played_from) -1
set timeline(played_to) -1
set timeline(width) 720
set timeline(gap) 2000
set timeline(state) ""

proc timeline_win {} {
    global font VERSION timeline
    set w .timeline
    if {[winfo exists $w]} {
        raise $w
        timeline_refresh
        return
    }
    toplevel $w
    wm title $w "$VERSION: Timeline"
    wm iconname $w Timeline
    image create photo timeline_picture
    canvas $w.c -width $timeline(width) -height 100 -highlightthickness 0 -cursor crosshair
    $w.c create image 0 0 -anchor nw -image timeline_picture -tags picture
    scrollbar $w.x -orient horizontal -command timeline_xview
    frame $w.bar
    button $w.bar.in -text "Zoom in" -font $font(default) -command [list timeline_zoom 0.5]
    button $w.bar.out -text "Zoom out" -font $font(default) -command [list timeline_zoom 2]
    button $w.bar.all -text "Whole session" -font $font(default) -command timeline_whole
    checkbutton $w.bar.bytes -text Bytes -variable timeline(bytes) -font $font(default) -command timeline_refresh
    label $w.bar.span -font $font(default) -anchor w
    button $w.bar.close -text Close -font $font(default) -command [list destroy $w]
    pack $w.bar.in $w.bar.out $w.bar.all $w.bar.bytes -side left -padx 2 -pady 2
    pack $w.bar.span -side left -fill x -expand 1 -padx 6
    pack $w.bar.close -side right -padx 2 -pady 2
    pack $w.bar -side bottom -fill x
    pack $w.x -side bottom -fill x
    pack $w.c -side top -fill both -expand 1
    bind $w.c <ButtonPress-1> {timeline_click %x}
    bind $w.c <Motion> {timeline_pointer %x}
    bind $w.c <Configure> {timeline_resized %w}
    bind $w.c <Button-4> {timeline_zoom 0.5 %x}
    bind $w.c <Button-5> {timeline_zoom 2 %x}
    bind $w <Key-Escape> [list destroy $w]
    bind $w <Destroy> {if {"%W" eq ".timeline"} {timeline_closed}}
    set timeline(follow) 1
    set timeline(start) 0
    set timeline(end) 0
    catch {trace add variable ::session(state) write timeline_state_changed}
    timeline_refresh
}

proc timeline_closed {} {
    after cancel timeline_refresh
    catch {trace remove variable ::session(state) write timeline_state_changed}
    catch {image delete timeline_picture}
}

# The session's state was set: playing starts a new played range where
# the session stands now.
proc timeline_state_changed {args} {
    global session timeline
    if {[info exists session(state)] && $session(state) eq "playing" && $timeline(state) ne "playing"} {
        set timeline(played_from) [timeline_position]
        set timeline(played_to) $timeline(played_from)
    }
    set timeline(state) [expr {[info exists session(state)] ? $session(state) : ""}]
}

# The recordings of the loaded session, medium 1 first.
proc timeline_prefixes {} {
    global session
    set prefixes {}
    if {![info exists session(loaded)] || $session(loaded) ne "1" ||
            ![string is integer -strict $session(nb_of_media)]} {
        return {}
    }
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        lappend prefixes [data_file_base $session(data_dir) $session(file_prefix) $i]
    }
    return $prefixes
}

# The engine's current position (ms), or -1 without an engine.
proc timeline_position {} {
    if {[catch {kiv_ctrl get_ts} ts] || ![string is integer -strict $ts]} {
        return -1
    }
    return $ts
}

# Redraws the picture and schedules the next redraw; a failure is shown
# in the window, and the next redraw tries again.
proc timeline_refresh {} {
    after cancel timeline_refresh
    if {![winfo exists .timeline]} {
        return
    }
    set began [clock milliseconds]
    if {[catch timeline_draw msg]} {
        .timeline.bar.span configure -text "Cannot draw the timeline: $msg"
    }
    # Once a second, or less often when drawing takes long (a recording of
    # many hours), so that the loop keeps most of its time for the sockets.
    after [expr {max(1000, 10 * ([clock milliseconds] - $began))}] timeline_refresh
}

# Draws the picture for the view.
proc timeline_draw {} {
    global timeline session
    set w .timeline
    set prefixes [timeline_prefixes]
    if {$prefixes eq {}} {
        timeline_picture blank
        $w.bar.span configure -text "No session loaded."
        return
    }
    set length [kiv_quality length {*}$prefixes]
    # The engine's length counts the end of the recording too.
    if {![catch {kiv_ctrl get_length} engine] && [string is integer -strict $engine] && $engine > $length} {
        set length $engine
    }
    if {$length < 1000} {
        set length 1000
    }
    # A view that showed the end follows the recording as it grows.
    if {$timeline(end) <= $timeline(start) || ($timeline(follow) && $timeline(end) >= $timeline(length))} {
        set span [expr {$timeline(end) - $timeline(start)}]
        if {$timeline(end) <= $timeline(start) || $timeline(start) == 0} {
            set timeline(start) 0
            set timeline(end) $length
        } else {
            set timeline(end) $length
            set timeline(start) [expr {max(0, $length - $span)}]
        }
    }
    set timeline(length) $length
    set position [timeline_position]
    if {[info exists session(state)] && $session(state) eq "playing" && $position >= 0} {
        if {$timeline(played_from) < 0 || $position < $timeline(played_from)} {
            set timeline(played_from) $position
        }
        set timeline(played_to) $position
    }
    set timeline(state) [expr {[info exists session(state)] ? $session(state) : ""}]
    set data [kiv_quality picture -width $timeline(width) -start $timeline(start) -end $timeline(end) \
                  -gap $timeline(gap) -bytes $timeline(bytes) -position $position \
                  -played_from $timeline(played_from) -played_to $timeline(played_to) {*}$prefixes]
    timeline_picture configure -data $data -format ppm
    $w.c configure -height [image height timeline_picture]
    timeline_labels [llength $prefixes]
    $w.x set [expr {double($timeline(start)) / $length}] [expr {double($timeline(end)) / $length}]
    $w.bar.span configure -text "[timeline_clock $timeline(start)] - [timeline_clock $timeline(end)] of [timeline_clock $length]"
}

# The media's names at the top left of their strips.
proc timeline_labels {n} {
    global session
    set c .timeline.c
    $c delete label
    set g [kiv_quality geometry]
    for {set i 1} {$i <= $n} {incr i} {
        set name $i
        catch {set name "$i $session(media_list,$i,media_name)"}
        set y [expr {[dict get $g margin] + ($i - 1) * ([dict get $g strip_height] + [dict get $g strip_gap])}]
        $c create text [expr {[dict get $g margin] + 4}] [expr {$y + 18}] -anchor nw -text $name \
            -tags label -fill grey30
    }
}

proc timeline_resized {width} {
    global timeline
    if {$width > 50 && $width != $timeline(width)} {
        set timeline(width) $width
        timeline_refresh
    }
}

# "h:mm:ss.t" of a time in ms.
proc timeline_clock {ms} {
    set s [expr {$ms / 1000}]
    return [format "%d:%02d:%02d.%d" [expr {$s / 3600}] [expr {($s / 60) % 60}] [expr {$s % 60}] \
                [expr {($ms % 1000) / 100}]]
}

# The time (ms) under column x of the picture.
proc timeline_time_at {x} {
    global timeline
    return [kiv_quality time_at $timeline(width) $timeline(start) $timeline(end) $x]
}

proc timeline_pointer {x} {
    global timeline
    if {[winfo exists .timeline] && $timeline(end) > $timeline(start)} {
        .timeline.bar.span configure -text "[timeline_clock [timeline_time_at $x]] under the pointer;\
            [timeline_clock $timeline(start)] - [timeline_clock $timeline(end)] of [timeline_clock $timeline(length)]"
    }
}

# A click seeks there: the session moves and resumes what it did (not
# while recording, which a seek would end).
proc timeline_click {x} {
    global session timeline
    if {$timeline(end) <= $timeline(start)} {
        return
    }
    set ms [timeline_time_at $x]
    if {[info exists session(state)] && $session(state) eq "recording"} {
        print_msg "No seeking while recording."
        return
    }
    set timeline(played_from) -1
    set timeline(played_to) -1
    store_state [kiv_ctrl goto ms $ms]
    timeline_refresh
    return $ms
}

# Zooms by `factor` (0.5: in, 2: out) around column x (default: the middle).
proc timeline_zoom {factor {x ""}} {
    global timeline
    set span [expr {$timeline(end) - $timeline(start)}]
    if {$span <= 0} {
        return
    }
    if {$x eq ""} {
        set centre [expr {($timeline(start) + $timeline(end)) / 2}]
    } else {
        set centre [timeline_time_at $x]
    }
    set new [expr {max(1000, min($timeline(length), int($span * $factor)))}]
    set start [expr {max(0, $centre - $new / 2)}]
    if {$start + $new > $timeline(length)} {
        set start [expr {max(0, $timeline(length) - $new)}]
    }
    set timeline(start) $start
    set timeline(end) [expr {$start + $new}]
    set timeline(follow) [expr {$timeline(end) >= $timeline(length)}]
    timeline_refresh
}

proc timeline_whole {} {
    global timeline
    set timeline(start) 0
    set timeline(end) $timeline(length)
    set timeline(follow) 1
    timeline_refresh
}

# The scroll bar: moveto fraction, scroll n units|pages.
proc timeline_xview {args} {
    global timeline
    set span [expr {$timeline(end) - $timeline(start)}]
    if {$span <= 0 || $timeline(length) <= 0} {
        return
    }
    switch -- [lindex $args 0] {
        moveto {
            set start [expr {int([lindex $args 1] * $timeline(length))}]
        }
        scroll {
            set step [expr {[lindex $args 2] eq "pages" ? $span : $span / 10}]
            set start [expr {$timeline(start) + [lindex $args 1] * $step}]
        }
        default {
            return
        }
    }
    set start [expr {max(0, min($timeline(length) - $span, $start))}]
    set timeline(start) $start
    set timeline(end) [expr {$start + $span}]
    set timeline(follow) [expr {$timeline(end) >= $timeline(length)}]
    timeline_refresh
}
