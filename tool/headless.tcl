# headless.tcl -- the script side of the command-line tool: the procedures
# the engine calls (feedback, dialogs, the time display), given a face
# without a window, and the reading of a session file into the `session`
# array as the window's session editor fills it.
#
# Dialogs do not wait for anyone: their text goes to the log and they give
# their first answer. Messages become log lines.

# Start values, as the window program has them.
proc tool_init_globals {} {
    global session protocols index_values disk quality auto_blank_skip_time LAST_ALERT_RETURN
    global cmd_file cmd_fd cmd_start_time sched wait_mode start_playing tool num_display
    array set protocols {0 none 1 rtp 2 vat}
    array set index_values {NEW_TS 1 NEW_SP 2 NEW_FMT 4 USER1 8 USER2 16 USER3 32 USER4 64 USER5 128}
    set disk(warn_minutes) 10
    set disk(reserve_mib) 16
    set quality(silence_secs) 10
    set auto_blank_skip_time 0
    set LAST_ALERT_RETURN 0
    # No seven-segment canvas: SetNumDisplay keeps the time as text.
    set num_display ""
    array set session {
        loaded 0 saved 1 read_only "" name "" desc "" date "" max_ttl 15 filename ""
        nb_of_media 0 index_media 0 data_dir "" file_prefix "" state idle speed 1
        loop_mode 0 rec_enabled 1 start_recording 0 ff_rew_factor 25 indicate 0
        auto_start 0 rec_timeout 30 tools_started "" blink_mode 0 start_blinking ""
    }
    set cmd_file ""
    set cmd_fd 0
    set cmd_start_time ""
    array set sched {sec 0 min 0 hour 0 day 0 month 0 year 0 target ""}
    set wait_mode 0
    set start_playing ""
    # The last message, the session time shown, the failure seen.
    array set tool {msg "" time 0 failed 0 failure ""}
}

# One line on the log (standard error), through the tool's log procedure.
proc tool_log {text} {
    set text [string trim $text]
    if {$text ne ""} {
        tool_log_line $text
    }
}

# --------------------------------------------------------------- feedback

proc print_msg {{text ""}} {
    global tool
    if {$text ne "" && $text ne $tool(msg)} {
        tool_log $text
    }
    set tool(msg) $text
    return
}

# Buttons and lamps of the window have no counterpart here: the tool's
# progress line shows the state and the counts.
proc press_button {{name ""}} {
    return
}
proc release_button {{name ""}} {
    return
}
proc set_led {{i ""} {state ""}} {
    return
}
proc clear_led {{i ""}} {
    return
}

proc media_losses {{i ""} {malformed 0} {cut_short 0} {overflow 0}} {
    tool_log "medium $i: losses: $malformed malformed, $cut_short cut short, $overflow in the receive buffer"
    return
}

# A recording medium heard nothing for a while (raised 1), or hears data
# again (raised 0).
proc media_silence {{i ""} {raised 0} {secs 0}} {
    if {$raised} {
        tool_log "medium $i: no data for $secs secs"
    } else {
        tool_log "medium $i: data again after $secs secs"
    }
    return
}

proc recording_failed {{alert ""} {line ""}} {
    global tool session
    set tool(failed) 1
    set tool(failure) [string trim $alert]
    set session(state) idle
    tool_log $line
    tool_log $alert
    return
}

proc recording_warning {{text ""}} {
    tool_log "warning: $text"
    return
}

# A dialog: its text on the log, its first button as the answer.
proc AlertBox {{message ""} {command ""} {geometry ""} {title ""} args} {
    global LAST_ALERT_RETURN
    tool_log [string map {"\n" " "} $message]
    set LAST_ALERT_RETURN 0
    return 0
}

# The seven-segment time display: the time shown, as text.
proc SetNumDisplay {{canvas ""} {sign 0} {d1 0} {d2 0} {d3 0} {d4 0} {d5 0} {d6 0}} {
    global tool
    set tool(time) "$d1$d2:$d3$d4:$d5$d6"
    return
}

# ------------------------------------------------------- the session file

# Reads a session file with the window's reader (session_file.tcl): the
# same keys, values and checks, the optional media keys (sources,
# interface, payload-type clocks) included; its messages go to the log
# through AlertBox. Returns "" when read, else the reason.
proc tool_read_session_file {file} {
    global session
    if {![file isfile $file] || ![file readable $file]} {
        return "File $file not found or not readable."
    }
    if {[catch {open $file r} chan]} {
        return "File $file not readable."
    }
    fconfigure $chan -encoding utf-8
    set failed [catch {read_session_lines $chan $file 0 new} ok]
    catch {close $chan}
    if {$failed} {
        return "File $file not readable: $ok"
    }
    if {!$ok} {
        return "File $file was not loaded."
    }
    # Addresses that cannot work are refused here, naming the medium, as
    # the window does, and not later at the socket.
    set why [session_media_problem new]
    if {$why ne ""} {
        return "File $file has wrong format: $why."
    }
    foreach key [array names session media_list,*] {
        unset session($key)
    }
    array set session [array get new]
    set session(filename) $file
    set session(data_dir) [file dirname $file]
    set session(file_prefix) [file rootname [file tail $file]]
    set session(read_only) [expr {[file writable $file] ? "" : " (session is read-only)"}]
    set index_media [expr {$session(nb_of_media) > 0 ? 1 : 0}]
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        # A medium's TTL never exceeds the session's.
        if {$session(media_list,$i,media_ttl) > $session(max_ttl)} {
            set session(media_list,$i,media_ttl) $session(max_ttl)
        }
        if {$session(media_list,$i,media_type) eq "2"} {
            set index_media $i
        }
    }
    set session(index_media) $index_media
    return ""
}

# --------------------------------------- the session actions of the window

# Loads session file `file` (".kiv" appended when missing) and opens it in
# the engine. Returns 1 or 0.
proc load_session {file} {
    global session
    close_session
    if {[file extension $file] ne ".kiv"} {
        append file .kiv
    }
    set why [tool_read_session_file $file]
    if {$why ne ""} {
        tool_log $why
        set session(loaded) 0
        return 0
    }
    if {[kiv_ctrl read] ne "1"} {
        tool_log "Cannot open session [string trim $session(name)]: [kiv_ctrl get_error]"
        kiv_ctrl delete
        set session(loaded) 0
        return 0
    }
    set session(loaded) 1
    set session(saved) 1
    set session(state) idle
    if {$session(rec_enabled) eq "1"} {
        set session(rec_enabled) [kiv_ctrl set_rec_enabled]
    }
    kiv_ctrl set_rec_timeout $session(rec_timeout)
    tool_log "session \"[string trim $session(name)]\" loaded ($session(nb_of_media) media)"
    return 1
}

proc close_session {{msg Close}} {
    global session
    if {$session(loaded) eq "1"} {
        kiv_ctrl stop
        kiv_ctrl delete
        set session(loaded) 0
        set session(state) idle
    }
    return 1
}

proc quit_kiv {} {
    tool_quit
}

proc enable_recording {} {
    global session
    set session(rec_enabled) [kiv_ctrl set_rec_enabled]
}

proc disable_recording {} {
    global session
    set session(rec_enabled) [kiv_ctrl set_rec_disabled]
}

# Muted media of the command file's `mute` line (numbers of media).
proc mute_media {numbers} {
    global session
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        if {$i in $numbers} {
            kiv_ctrl mute_media $i
        } else {
            kiv_ctrl unmute_media $i
        }
    }
}

proc switch_media {n {label ""}} {
    global session
    set session(index_media) $n
}

# A failing procedure behind a command file line goes to the log.
proc report_later {msg trace} {
    tool_log "error: $msg"
}

tool_init_globals
