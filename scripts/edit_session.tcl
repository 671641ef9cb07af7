# edit_session.tcl -- the session file and the session editor.

# The name of a session that is not there: "No session" centred in 40
# characters (as `center` of the main window does it).
proc no_session_name {} {
    if {[info commands center] ne ""} {
        return [center "No session" 40]
    }
    set text "No session"
    set pad [string repeat " " [expr {(40 - [string length $text]) / 2 - 1}]]
    return $pad$text$pad
}

# Defaults of the media editor's working array `media`.
proc clear_media {} {
    global media
    foreach key {media_name media_desc media_ip media_port media_cmd} {
        set media($key) ""
    }
    set media(media_type) 1
    set media(media_ttl) 15
    set media(media_scope) site
    set media(media_cid) 0
    set media(media_mute) 0
    set media(media_saved) 1
    set media(media_nb) 0
}

# Sets the session keys shared by the live session and the editor's copy
# in array `name`; the media of the old session are dropped. Only elements
# are removed, so traces that windows hold on the other keys stay in place.
proc clear_session_array {name} {
    global init READ_ONLY
    upvar #0 $name s
    foreach key [array names s media_list,*] {
        unset s($key)
    }
    set s(state) idle
    set s(read_only) $READ_ONLY
    set s(loaded) 0
    foreach key {rec_enabled loop_mode start_recording ff_rew_factor indicate auto_start rec_timeout} {
        set s($key) $init($key)
    }
    set s(max_ttl) 15
    set s(scope) site
    set s(name) [no_session_name]
    foreach key {desc filename data_dir file_prefix start_blinking active_button tools_started} {
        set s($key) ""
    }
    set s(nb_of_media) 0
    set s(speed) 1
    set s(blink_mode) 1
    set s(index_ctrl) 0
    set s(index_media) 0
}

# Defaults of the live session (the array the engine reads).
proc clear_session {} {
    global session
    clear_session_array session
    set session(date) 0
    set session(saved) 1
}

# Defaults of the session editor's copy; it has no saved flag.
proc clear_tmp_session {} {
    global tmp_session
    clear_session_array tmp_session
    set tmp_session(date) ""
    if {[info exists tmp_session(saved)]} {
        unset tmp_session(saved)
    }
}

# The next line of the open channel `chan` that is neither empty nor a
# comment (first character "#"), trimmed; "" at the end of the file.
proc get_next_line {chan} {
    while {[gets $chan line] >= 0} {
        set line [string trim $line]
        if {$line eq "" || [string index $line 0] eq "#"} {
            continue
        }
        return $line
    }
    return ""
}
