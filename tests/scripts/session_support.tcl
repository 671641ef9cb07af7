# session_support.tcl -- sourced after support.tcl by the tests of the
# session file, the editors, the index window, the import and the tools.
#
# The modal dialogs (AlertBox, FSBox) are replaced by recorders that note
# what they were asked and answer from a queue, so a test can drive the
# windows by invoking their buttons. With `use_ctrl_recorder` the engine's
# command is replaced as well, by a recorder that answers like an idle
# engine (or with ctrl_answer(<subcommand>)).

set alert_log {}
set alert_answers {}
proc AlertBox {{message "Alert message"} {command ""} {geometry ""} {title "Alert box"} args} {
    global alert_log alert_answers LAST_ALERT_RETURN
    lappend alert_log [list $title [string trim $message] $args]
    if {[llength $args] == 0} {
        return
    }
    set answer 0
    if {[llength $alert_answers] > 0} {
        set alert_answers [lassign $alert_answers answer]
    }
    set LAST_ALERT_RETURN $answer
    return $answer
}

# The texts of the alerts shown since the last call, blanks squeezed.
proc alerts {} {
    global alert_log
    set texts {}
    foreach entry $alert_log {
        lappend texts [squeeze [lindex $entry 1]]
    }
    set alert_log {}
    return $texts
}

# The alerts as {title text buttons}, blanks squeezed.
proc alert_entries {} {
    global alert_log
    set out {}
    foreach entry $alert_log {
        lassign $entry title text buttons
        lappend out [list $title [squeeze $text] $buttons]
    }
    set alert_log {}
    return $out
}

proc squeeze {text} {
    return [regsub -all {\s+} [string trim $text] " "]
}

set fsbox_log {}
set fsbox_answers {}
proc FSBox {args} {
    global fsbox_log fsbox_answers
    lappend fsbox_log $args
    set answer ""
    if {[llength $fsbox_answers] > 0} {
        set fsbox_answers [lassign $fsbox_answers answer]
    }
    return $answer
}

# kiv_ctrl recorder.
proc use_ctrl_recorder {} {
    global ctrl_log
    if {[info commands engine_kiv_ctrl] eq ""} {
        rename kiv_ctrl engine_kiv_ctrl
    }
    set ctrl_log {}
    interp alias {} kiv_ctrl {} kiv_ctrl_recorder
}

# The recorded kiv_ctrl calls since the last call (subcommands in `only`
# when given).
proc ctrl_calls {{only {}}} {
    global ctrl_log
    set out {}
    foreach call $ctrl_log {
        if {[llength $only] == 0 || [lindex $call 0] in $only} {
            lappend out $call
        }
    }
    set ctrl_log {}
    return $out
}

proc write_file {name text} {
    file mkdir [file dirname $name]
    set f [open $name w]
    fconfigure $f -encoding utf-8
    puts -nonewline $f $text
    close $f
    return $name
}

proc read_file {name} {
    set f [open $name r]
    fconfigure $f -encoding utf-8
    set text [read $f]
    close $f
    return $text
}

# A fresh directory under the test's working directory.
proc fresh_dir {name} {
    set dir [file join [pwd] $name]
    file delete -force $dir
    file mkdir $dir
    return $dir
}

# The session file lines without the date line (which changes).
proc file_lines {name} {
    set out {}
    foreach line [split [string trimright [read_file $name] "\n"] "\n"] {
        if {![string match session_date=* $line]} {
            lappend out $line
        }
    }
    return $out
}

# Back to no session, no windows, no recorded calls.
proc reset_session {} {
    global alert_log alert_answers fsbox_log fsbox_answers ctrl_log session
    foreach w {.edit_media .edit_session .sd_import .index_ctrl .starttools .get_indices .delete_all_indices} {
        if {[winfo exists $w]} {
            catch {grab release $w}
            destroy $w
        }
    }
    untrace_session
    untrace_media
    set session(saved) 1
    set session(tools_started) ""
    if {$session(loaded) eq "1"} {
        set session(loaded) [kiv_ctrl delete]
    }
    clear_media
    clear_session
    clear_tmp_session
    update_main_win
    set alert_log {}
    set alert_answers {}
    set fsbox_log {}
    set fsbox_answers {}
    set ctrl_log {}
}

# Text of a session file with the magic line and the given lines.
proc session_text {args} {
    return "<MBONE_KIV 1.0>\n[join $args \n]\n"
}

# Captures what is written to stdout until capture_stop.
proc capture_start {} {
    set ::captured ""
    flush stdout
    chan push stdout capture_transform
}

proc capture_transform {command handle args} {
    switch -- $command {
        initialize { return {initialize finalize write flush} }
        write {
            append ::captured [encoding convertfrom utf-8 [lindex $args 0]]
            return ""
        }
        default { return "" }
    }
}

proc capture_stop {} {
    flush stdout
    chan pop stdout
    return $::captured
}
