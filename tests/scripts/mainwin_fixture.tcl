# mainwin_fixture.tcl -- sourced by the main window tests after support.tcl.
#
# Replaces kiv_ctrl and AlertBox by recorders (the engine and modal
# dialogs are not what these tests look at) and gives the main window a
# session to show.

# kiv_ctrl recorder (kiv_ctrl_recorder of support.tcl); the stand-in
# procedure of the main script stays available as fallback_kiv_ctrl.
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
interp alias {} kiv_ctrl {} kiv_ctrl_recorder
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
