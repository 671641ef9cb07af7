# mainwin_fixture.tcl -- sourced by the main window tests after support.tcl.
#
# Replaces kiv_ctrl and AlertBox by recorders (the engine and modal
# dialogs are not what these tests look at) and gives the main window a
# session to show.

# The globals and session helpers of the start-up script, where they are
# not there (the tests only rely on their documented defaults).
if {![info exists colors(play,active)]} {
    array set colors {
        led,play limegreen led,rec red led,hidden grey85 led,normal black
        skip_back,normal black skip_back,active yellow skip_back,blink grey
        rew,normal black rew,active blue rew,blink grey40
        ff,normal black ff,active blue ff,blink grey40
        rec,normal black rec,active red rec,blink black rec,disabled grey40
        stop,normal black stop,active black stop,blink black
        play,normal black play,active limegreen play,blink grey40
        skip_forw,normal black skip_forw,active yellow skip_forw,blink grey
    }
}
if {![info exists READ_ONLY]} {
    set READ_ONLY " (session is read-only)"
}
if {![info exists protocols(1)]} {
    array set protocols {0 none 1 rtp 2 vat}
}
foreach {name body} {
    set_init {}
    clear_media {}
    clear_tmp_session {}
    check_macro { return 0 }
    clear_session {
        global session READ_ONLY
        array unset session media_list,*
        array set session [list state idle read_only $READ_ONLY date 0 loaded 0 rec_enabled 1 \
            loop_mode 0 start_recording 0 ff_rew_factor 25 indicate 0 auto_start 0 rec_timeout 30 \
            max_ttl 15 scope site name [center "No session" 40] desc "" filename "" data_dir "" \
            file_prefix "" start_blinking "" active_button "" tools_started "" nb_of_media 0 \
            saved 1 speed 1 blink_mode 1 index_ctrl 0 index_media 0]
    }
} {
    if {[info commands $name] eq ""} {
        proc $name {} $body
    }
}
if {![info exists session(state)]} {
    clear_session
}
if {![info exists cmd_start_time]} {
    set cmd_start_time ""
}

# kiv_ctrl recorder: notes every call in ctrl_log and answers as the
# fallback command does, or with ctrl_answer(<subcommand>) when set.
if {[info procs kiv_ctrl] ne ""} {
    rename kiv_ctrl fallback_kiv_ctrl
} else {
    # The engine's command replaced the stand-in at start-up: the stand-in
    # is defined again from the main script, for the tests of it.
    set fallback_file [open [file join $env(KIV_SOURCE_DIR) scripts kiv.tcl]]
    regexp {\nproc kiv_ctrl (.*?\n\})\n} [read $fallback_file] -> fallback_def
    close $fallback_file
    eval [list proc fallback_kiv_ctrl] [lrange $fallback_def 0 end]
    unset fallback_file fallback_def
}
set ctrl_log {}
proc kiv_ctrl {args} {
    global ctrl_log ctrl_answer
    lappend ctrl_log $args
    set sub [lindex $args 0]
    if {[info exists ctrl_answer($sub)]} {
        return $ctrl_answer($sub)
    }
    switch -- $sub {
        read - is_writable - set_rec_enabled { return 1 }
        delete - set_rec_disabled { return 0 }
        play { return playing }
        stop { return idle }
        rec { return recording }
        ff { return forwarding }
        rew { return rewinding }
        default { return "" }
    }
}
proc ctrl_reset {} {
    global ctrl_log ctrl_answer
    set ctrl_log {}
    array unset ctrl_answer
}

# AlertBox recorder: notes message, title and buttons, answers alert_answer.
set alert_log {}
set alert_answer 0
if {[info commands AlertBox] ne ""} {
    rename AlertBox real_AlertBox
}
proc AlertBox {{message ""} {command ""} {geometry ""} {title ""} args} {
    global alert_log alert_answer
    lappend alert_log [list $message $title $args]
    if {[llength $args] == 0} {
        return
    }
    return $alert_answer
}

# Replaces procedure `name` by one that notes its calls in calls(name) and
# returns `result`; restore_proc brings the original back.
proc record_proc {name {result ""}} {
    global calls
    set calls($name) {}
    if {[info commands $name] eq ""} {
        # Not defined (yet): nothing to bring back afterwards.
        proc $name {args} {}
    }
    if {[info commands saved_$name] eq ""} {
        rename $name saved_$name
    }
    proc $name {args} [format {
        lappend ::calls(%s) $args
        return %s
    } $name [list $result]]
}
proc restore_proc {name} {
    catch {rename $name ""}
    rename saved_$name $name
}

# A loaded session with two media as the session file reader leaves it.
proc load_fake_session {{read_only ""}} {
    global session
    clear_session
    array set session [list loaded 1 read_only $read_only saved 1 rec_enabled 1 name "Test talk" nb_of_media 2 \
        filename /tmp/talk.kiv data_dir /tmp file_prefix talk index_media 1 \
        media_list,1,media_name audio media_list,1,media_desc "PCM audio" media_list,1,media_mute 0 \
        media_list,1,media_type 1 \
        media_list,2,media_name video media_list,2,media_desc "" media_list,2,media_mute 0 \
        media_list,2,media_type 1]
    update_main_win
}

proc unload_fake_session {} {
    global session
    set session(loaded) 0
    update_main_win
}

# Paths used throughout.
set bottom .kiv.middle.right.bottom
set lb .kiv.middle.left.top.media_list.listbox
set msg_line .kiv.middle.right.middle.label
