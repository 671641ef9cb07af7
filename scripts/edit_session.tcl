# edit_session.tcl -- the session editor and the session actions (the
# session file itself is read and written by session_file.tcl).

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
    foreach key {media_name media_desc media_ip media_port media_cmd media_source media_iface media_rtpmap} {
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
    set s(iface) ""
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

# Opens the live session again in the engine (its media changed) and goes
# back to the position it had. Returns 1, or 0 after clearing the session.
proc reopen_session {filename} {
    global session
    set pos [kiv_ctrl get_ts]
    kiv_ctrl delete
    if {[kiv_ctrl read] ne "1"} {
        set err [kiv_ctrl get_error]
        kiv_ctrl delete
        session_alert "Cannot re-open session $filename \n $err" "Save Session"
        clear_media
        clear_session
        clear_tmp_session
        return 0
    }
    set session(loaded) 1
    if {[string is integer -strict $pos]} {
        engine_state [kiv_ctrl goto ms $pos]
    }
    return 1
}

# Keeps the answer of a transport or goto subcommand in session(state).
proc engine_state {answer} {
    global session
    if {[info commands store_state] ne ""} {
        return [store_state $answer]
    }
    regsub {^(not_found|found)} $answer "" answer
    if {$answer in {idle playing recording forwarding rewinding error}} {
        set session(state) $answer
    }
    return $answer
}

# Hands the live session to the engine: media TTLs are kept within the
# session's maximum, a loaded session whose media changed is opened again
# (at the same position), an unloaded one is opened. Returns 1, or 0 when
# the engine cannot open it.
proc update_session {} {
    global session nb_of_indices index_list
    set max $session(max_ttl)
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        set ttl $session(media_list,$i,media_ttl)
        if {[string is integer -strict $ttl] && [string is integer -strict $max] && $ttl > $max} {
            set session(media_list,$i,media_ttl) $max
        }
        set session(media_list,$i,media_scope) [ttl2scope $session(media_list,$i,media_ttl)]
        set nb_of_indices($i) 0
        set index_list($i) {}
    }
    if {$session(loaded) eq "1" && $session(saved) ne "1"} {
        set pos [kiv_ctrl get_ts]
        set session(loaded) [kiv_ctrl delete]
        if {![engine_read]} {
            return 0
        }
        if {[string is integer -strict $pos]} {
            engine_state [kiv_ctrl goto ms $pos]
        }
    } elseif {$session(loaded) ne "1"} {
        if {![engine_read]} {
            return 0
        }
    }
    update_index_menu
    fill_tmp_session
    switch_media $session(index_media)
    return 1
}

# `kiv_ctrl read`; on failure shows the engine's reason and deletes what
# the engine built. Returns 1 or 0.
proc engine_read {} {
    global session
    if {[kiv_ctrl read] eq "1"} {
        set session(loaded) 1
        return 1
    }
    set err [kiv_ctrl get_error]
    kiv_ctrl delete
    set session(loaded) 0
    session_alert "Cannot open session [string trim $session(name)] \n $err" "Open Session"
    return 0
}

# Keys that the live session and the editor's copy share.
proc shared_session_keys {} {
    return {loaded read_only saved name desc max_ttl scope iface filename nb_of_media index_media
        start_recording ff_rew_factor}
}

# Copies the editor's copy to the live session. The recordings stay those
# the editor's copy names (the ones the session has open): a new file name
# moves them only when the session is saved, which offers to copy them. A
# copy without recordings (a new session) takes them from the file name.
proc fill_session {} {
    global session tmp_session
    copy_session_keys tmp_session session
    if {[info exists tmp_session(file_prefix)] && $tmp_session(file_prefix) ne ""} {
        set session(data_dir) $tmp_session(data_dir)
        set session(file_prefix) $tmp_session(file_prefix)
    } else {
        set_data_names session $session(filename)
    }
}

# Copies the live session to the editor's copy.
proc fill_tmp_session {} {
    global session tmp_session
    copy_session_keys session tmp_session
    set tmp_session(file_prefix) $session(file_prefix)
    set tmp_session(data_dir) $session(data_dir)
}

proc copy_session_keys {from to} {
    upvar #0 $from src $to dst
    foreach key [shared_session_keys] {
        if {[info exists src($key)]} {
            set dst($key) $src($key)
        }
    }
    foreach key [array names dst media_list,*] {
        unset dst($key)
    }
    set n $src(nb_of_media)
    if {![string is integer -strict $n]} {
        return
    }
    for {set i 1} {$i <= $n} {incr i} {
        foreach key [media_keys] {
            if {[info exists src(media_list,$i,$key)]} {
                set dst(media_list,$i,$key) $src(media_list,$i,$key)
            }
        }
    }
}

# A file name for a session name: blanks and tabs become "_", punctuation
# (and "/", which would leave the directory) is dropped, runs of "_" are
# reduced to one.
proc name2filename {name} {
    set name [string map [list " " _ "\t" _] $name]
    regsub -all {[-"`';:,<>{}\[\]()~!?#$%^&*+=|\\/]} $name "" name
    regsub -all {[[:cntrl:]]} $name "" name
    regsub -all {_+} $name _ name
    return $name
}

proc ttl2scope {ttl} {
    switch -- $ttl {
        0 { return host }
        15 { return site }
        47 { return region }
        63 { return continent }
        127 { return world }
        default { return other }
    }
}

proc scope2ttl {scope {other 0}} {
    switch -- $scope {
        host { return 0 }
        site { return 15 }
        region { return 47 }
        continent { return 63 }
        world { return 127 }
        other { return $other }
        default { return 0 }
    }
}

# Asks before a TTL above 16 (beyond the site) is set: 0 to go on, 1 to
# cancel.
proc scope_warning {ttl} {
    global VERSION
    if {![string is integer -strict $ttl] || $ttl <= 16} {
        return 0
    }
    set text "\n $VERSION Warning: \n\n Are you sure you want to set the scope to $ttl? \n"
    append text " If you play the session, you are going to send \n"
    append text " your packets beyond the scope of your site. \n"
    return [AlertBox $text "" 400x180 "$VERSION (Scope Warning)" "Set ttl to $ttl" "Cancel"]
}

# Change tracking of the editor's copy: writing one of these keys marks it
# unsaved (unless the session is read-only).
proc tracked_session_keys {} {
    return {max_ttl name desc filename nb_of_media}
}

proc trace_session {} {
    untrace_session
    foreach key [tracked_session_keys] {
        trace add variable ::tmp_session($key) write session_need_save
    }
}

proc untrace_session {} {
    foreach key [tracked_session_keys] {
        trace remove variable ::tmp_session($key) write session_need_save
    }
}

proc session_need_save {args} {
    global tmp_session
    if {$tmp_session(read_only) eq ""} {
        set tmp_session(saved) 0
    }
}

# 1 while the live session records.
proc session_recording {} {
    global session
    return [expr {[info exists session(state)] && $session(state) eq "recording"}]
}

# An editor opened before a recording started (by a command file) cannot
# apply its changes until the recording ends: says so and returns 1.
proc refuse_while_recording {operation} {
    if {![session_recording]} {
        return 0
    }
    session_alert "The session is being recorded. \n Stop the recording first." $operation
    return 1
}

# ===========================================================================
# Session actions
# ===========================================================================

# Unloads the live session from the engine and clears it (no questions).
proc unload_session {} {
    global session
    if {$session(loaded) ne "1"} {
        return
    }
    if {$session(state) eq "recording" && [info commands stop] ne ""} {
        # stop also unlocks the controls that recording locked.
        stop
    }
    if {[info commands set_init] ne ""} {
        set_init
    }
    set session(loaded) [kiv_ctrl delete]
    clear_media
    clear_session
    clear_tmp_session
    update_main_win
}

# Loads session file `file` (".kiv" is appended when missing) without
# asking anything; the loaded session is replaced. Returns 1 or 0.
proc load_session {file} {
    global session
    unload_session
    set file [check_session_ext $file]
    if {![read_session_file $file 1]} {
        set session(loaded) 0
        clear_media
        clear_session
        clear_tmp_session
        update_main_win
        return 0
    }
    return [open_read_session]
}

# After a session file was read: the engine opens the session and recording
# is enabled as the session asks. Returns 1 or 0.
proc open_read_session {} {
    global session
    clear_media
    if {![update_session]} {
        clear_session
        clear_tmp_session
        update_main_win
        return 0
    }
    if {$session(rec_enabled) eq "1"} {
        set session(rec_enabled) [kiv_ctrl set_rec_enabled]
    }
    update_main_win
    return 1
}

proc check_session_ext {file} {
    if {[info commands check_file_ext] ne ""} {
        return [check_file_ext $file]
    }
    if {$file eq "" || [string match *.kiv $file]} {
        return $file
    }
    return $file.kiv
}

# Opens a session chosen in the file box (new 0) or a new one in the
# session editor (new 1). The current session is closed first, which asks
# about unsaved changes and stops the session tools.
proc open_session {new {title ""}} {
    global session VERSION
    if {$session(loaded) eq "1" || $session(saved) ne "1"} {
        if {[info commands close_session] ne ""} {
            if {![close_session]} {
                return 0
            }
        } else {
            stop_tools 1
            unload_session
        }
    }
    if {$new eq "1"} {
        edit_session 1
        return 1
    }
    if {$title eq ""} {
        set title "$VERSION (Open Session)"
    }
    set name [FSBox "Select MBone Kiv Session" "" "" "" "*.kiv" $title]
    if {$name eq ""} {
        update_main_win
        return 0
    }
    set name [check_session_ext $name]
    if {![file isfile $name]} {
        AlertBox "\n $VERSION error: \n\n File $name not found. \n" "" "" $VERSION Ok
        update_main_win
        return 0
    }
    if {![read_session_file $name 0]} {
        if {[info commands set_init] ne ""} {
            set_init
        }
        clear_media
        clear_session
        clear_tmp_session
        update_main_win
        return 0
    }
    return [open_read_session]
}

# ===========================================================================
# Session editor
# ===========================================================================
#
# The editor works on `tmp_session` and commits it to the live session
# with fill_session only on Ok or Save. Its own state is in `session_editor`:
# new (1 for a new session) and read_only.

proc edit_session {new} {
    global tmp_session session_editor VERSION
    set w .edit_session
    if {[winfo exists $w]} {
        raise $w
        return
    }
    untrace_session
    clear_tmp_session
    clear_media
    fill_tmp_session
    if {$new eq "1"} {
        set tmp_session(name) ""
        set tmp_session(read_only) ""
        set tmp_session(saved) 0
    } elseif {![info exists tmp_session(saved)]} {
        set tmp_session(saved) 1
    }
    set tmp_session(scope) [ttl2scope $tmp_session(max_ttl)]
    set session_editor(new) [expr {$new eq "1"}]
    # Applying changes reopens the session in the engine, which would end a
    # running recording: while recording the editor only shows the session.
    set session_editor(read_only) [expr {$tmp_session(read_only) ne "" || [session_recording]}]
    if {$session_editor(read_only)} {
        set heading "View Session"
    } elseif {$session_editor(new)} {
        set heading "New Session"
    } else {
        set heading "Edit Session"
    }
    build_session_editor $w $heading
    place_window $w
    update_session_win
    trace_session
    kiv_grab $w
}

proc build_session_editor {w heading} {
    global VERSION session_editor
    set ro $session_editor(read_only)
    set state [expr {$ro ? "disabled" : "normal"}]
    toplevel $w
    wm title $w "$VERSION ($heading)"
    wm protocol $w WM_DELETE_WINDOW edit_session_cancel
    label $w.heading -text $heading -font [editor_font window_title]
    pack $w.heading -side top -pady 4

    frame $w.name
    label $w.name.label -text "Session Name:" -width 18 -anchor w
    entry $w.name.entry -textvariable tmp_session(name) -width 40 -state $state
    pack $w.name.label -side left
    pack $w.name.entry -side left -fill x -expand 1
    pack $w.name -side top -fill x -padx 6 -pady 2

    frame $w.desc
    label $w.desc.label -text "Session Description:" -width 18 -anchor nw
    text $w.desc.text -height 5 -width 40 -wrap word
    pack $w.desc.label -side left -anchor n
    pack $w.desc.text -side left -fill both -expand 1
    pack $w.desc -side top -fill x -padx 6 -pady 2
    bind $w.name.entry <Return> [list focus $w.desc.text]

    frame $w.scope
    label $w.scope.label -text "Max Scope:" -width 18 -anchor w
    pack $w.scope.label -side left
    foreach {value label} {host host site site region region continent cont. world world other ""} {
        radiobutton $w.scope.$value -text $label -variable tmp_session(scope) -value $value \
            -state $state -command [list session_scope_changed $w]
        pack $w.scope.$value -side left
    }
    entry $w.scope.ttl -textvariable tmp_session(max_ttl) -width 4
    pack $w.scope.ttl -side left
    pack $w.scope -side top -fill x -padx 6 -pady 2
    # The scope applies to IPv6 groups too: the IPv6 scope the TTL stands for.
    label $w.scope6 -anchor w -textvariable session_ipv6_scope
    pack $w.scope6 -side top -fill x -padx 6
    trace add variable ::tmp_session(max_ttl) write session_show_ipv6_scope
    bind $w.scope6 <Destroy> {trace remove variable ::tmp_session(max_ttl) write session_show_ipv6_scope}
    session_show_ipv6_scope

    frame $w.iface
    label $w.iface.label -text "Interface:" -width 18 -anchor w
    entry $w.iface.entry -textvariable tmp_session(iface) -width 16 -state $state
    pack $w.iface.label $w.iface.entry -side left
    pack $w.iface -side top -fill x -padx 6 -pady 2

    frame $w.media
    label $w.media.label -text "Media List:" -width 18 -anchor nw
    frame $w.media.list
    listbox $w.media.list.box -selectmode multiple -height 4 -width 40 -exportselection 0 \
        -yscrollcommand [list $w.media.list.scroll set]
    scrollbar $w.media.list.scroll -command [list $w.media.list.box yview]
    pack $w.media.list.scroll -side right -fill y
    pack $w.media.list.box -side left -fill both -expand 1
    frame $w.media.buttons
    button $w.media.buttons.add -text "Add Media" -state $state -command edit_session_add_media
    button $w.media.buttons.edit -text [expr {$ro ? "View Media" : "Edit Media"}] \
        -command edit_session_edit_media
    button $w.media.buttons.delete -text "Delete Media" -state $state -command edit_session_delete_media
    pack $w.media.buttons.add $w.media.buttons.edit $w.media.buttons.delete -side top -fill x
    pack $w.media.label -side left -anchor n
    pack $w.media.list -side left -fill both -expand 1
    pack $w.media.buttons -side left -padx 4
    pack $w.media -side top -fill x -padx 6 -pady 2
    bind $w.media.list.box <Double-Button-1> edit_session_edit_media

    frame $w.file
    label $w.file.label -text "Session Filename:" -width 18 -anchor w
    entry $w.file.entry -textvariable tmp_session(filename) -width 40 -state $state
    button $w.file.select -text " << " -state $state -command edit_session_select_file
    pack $w.file.label -side left
    pack $w.file.entry -side left -fill x -expand 1
    pack $w.file.select -side left
    pack $w.file -side top -fill x -padx 6 -pady 2

    if {!$ro} {
        button $w.import -text "Import Session from SD" -command edit_session_import
        pack $w.import -side top -pady 4
    }

    frame $w.buttons
    if {!$ro} {
        button $w.buttons.ok -text "Ok" -width 8 -command edit_session_ok
        button $w.buttons.save -text "Save" -width 8 -command edit_session_save
        pack $w.buttons.ok $w.buttons.save -side left -padx 10 -expand 1
    }
    button $w.buttons.cancel -text "Cancel" -width 8 -command edit_session_cancel
    pack $w.buttons.cancel -side left -padx 10 -expand 1
    pack $w.buttons -side bottom -fill x -pady 6
}

# Shows a new window beside the main window (or beside the window `near`),
# so that it does not cover it.
proc place_window {w {near .}} {
    if {![winfo exists $near]} {
        return
    }
    # An unmapped window (the main window before the event loop maps it)
    # is placed where its geometry says.
    if {![regexp {^(\d+)x(\d+)\+(-?\d+)\+(-?\d+)$} [wm geometry $near] -> width height x y]} {
        return
    }
    if {![winfo ismapped $near]} {
        set width [expr {max($width, [winfo reqwidth $near], [lindex [wm minsize $near] 0])}]
    } else {
        set width [winfo width $near]
        set x [winfo rootx $near]
        set y [winfo rooty $near]
    }
    if {$near eq "."} {
        set x [expr {$x + $width + 8}]
    } else {
        set x [expr {$x + 40}]
        set y [expr {$y + 40}]
    }
    # Kept on the screen.
    update idletasks
    set room [expr {[winfo screenwidth $w] - [winfo reqwidth $w]}]
    if {$x > $room} {
        set x [expr {max(0, $room)}]
    }
    wm geometry $w +$x+$y
}

# A font of the main window's set, or the toolkit's default.
proc editor_font {key} {
    global font
    if {[info exists font($key)]} {
        return $font($key)
    }
    return TkDefaultFont
}

# Refreshes the editor from `tmp_session`.
proc update_session_win {} {
    global tmp_session session_editor
    set w .edit_session
    if {![winfo exists $w]} {
        return
    }
    set ro $session_editor(read_only)
    $w.desc.text configure -state normal
    $w.desc.text delete 1.0 end
    $w.desc.text insert 1.0 $tmp_session(desc)
    if {$ro} {
        $w.desc.text configure -state disabled
    }
    set box $w.media.list.box
    $box delete 0 end
    for {set i 1} {$i <= $tmp_session(nb_of_media)} {incr i} {
        $box insert end [media_line tmp_session $i]
    }
    set scope_state [expr {$ro || $tmp_session(scope) ne "other" ? "disabled" : "normal"}]
    $w.scope.ttl configure -state $scope_state
}

# A medium as listed: its name, and its description in parentheses.
proc media_line {arrayName i} {
    upvar #0 $arrayName s
    set line ""
    if {[info exists s(media_list,$i,media_name)]} {
        set line $s(media_list,$i,media_name)
    }
    if {[info exists s(media_list,$i,media_desc)] && $s(media_list,$i,media_desc) ne ""} {
        append line " ($s(media_list,$i,media_desc))"
    }
    return $line
}

# The IPv6 scope that the session's maximum TTL stands for, as shown.
proc session_show_ipv6_scope {args} {
    global tmp_session session_ipv6_scope
    set ttl $tmp_session(max_ttl)
    set scope [ttl2ipv6scope $ttl]
    set session_ipv6_scope "IPv6 groups up to [ipv6_scope_name $scope] scope ([format ff0%x $scope])"
}

# A named scope sets the maximum TTL; "other" lets the user type it.
proc session_scope_changed {w} {
    global tmp_session
    if {$tmp_session(scope) eq "other"} {
        $w.scope.ttl configure -state normal
        focus $w.scope.ttl
    } else {
        set tmp_session(max_ttl) [scope2ttl $tmp_session(scope)]
        $w.scope.ttl configure -state disabled
    }
}

# The description typed so far, kept in the editor's copy before another
# window refreshes the editor from it.
proc editor_take_desc {} {
    global tmp_session
    set t .edit_session.desc.text
    if {![winfo exists $t] || [$t cget -state] eq "disabled"} {
        return
    }
    set text [$t get 1.0 end-1c]
    if {$text ne $tmp_session(desc)} {
        set tmp_session(desc) $text
    }
}

proc edit_session_add_media {} {
    global tmp_session
    editor_take_desc
    edit_media [expr {$tmp_session(nb_of_media) + 1}] 1
}

proc edit_session_edit_media {} {
    global tmp_session VERSION
    editor_take_desc
    set box .edit_session.media.list.box
    set sel [$box curselection]
    if {[llength $sel] == 0 && $tmp_session(nb_of_media) == 1} {
        set sel 0
    }
    if {[llength $sel] == 0} {
        session_alert "No media selected." "Edit Session"
        return
    }
    if {[llength $sel] > 1} {
        session_alert "More than one media selected." "Edit Session"
        return
    }
    edit_media [expr {[lindex $sel 0] + 1}] 0
}

# Removes the selected media; later media move down by one number.
proc edit_session_delete_media {} {
    global tmp_session VERSION
    editor_take_desc
    set box .edit_session.media.list.box
    set sel [lsort -integer [$box curselection]]
    if {[llength $sel] == 0} {
        session_alert "No media selected." "Edit Session"
        return
    }
    set names {}
    foreach p $sel {
        lappend names [$box get $p]
    }
    set answer [AlertBox "\n $VERSION: \n\n Delete media [join $names {, }] ? \n" \
                    "" "" "$VERSION (Delete Media)" Ok Cancel]
    if {$answer != 0} {
        return
    }
    set index_media $tmp_session(index_media)
    set removed 0
    foreach p $sel {
        set number [expr {$p + 1 - $removed}]
        delete_tmp_medium $number
        if {$index_media == $number} {
            set index_media 0
        } elseif {$index_media > $number} {
            incr index_media -1
        }
        incr removed
    }
    # The live index medium changes only when the editor's copy is taken
    # over (Ok, Save).
    set tmp_session(index_media) $index_media
    update_session_win
    update_index_menu 1
}

# Removes medium `number` from the editor's copy and renumbers the others.
proc delete_tmp_medium {number} {
    global tmp_session
    set n $tmp_session(nb_of_media)
    for {set i $number} {$i < $n} {incr i} {
        set next [expr {$i + 1}]
        foreach key [array names tmp_session media_list,$i,*] {
            unset tmp_session($key)
        }
        foreach key [array names tmp_session media_list,$next,*] {
            set field [lindex [split $key ,] 2]
            set tmp_session(media_list,$i,$field) $tmp_session($key)
        }
    }
    foreach key [array names tmp_session media_list,$n,*] {
        unset tmp_session($key)
    }
    set tmp_session(nb_of_media) [expr {$n - 1}]
}

proc edit_session_select_file {} {
    global tmp_session
    set proposal $tmp_session(filename)
    if {$proposal eq ""} {
        set proposal [name2filename $tmp_session(name)]
    }
    set name [FSBox "Select MBone Kiv Session" $proposal "" "" "*.kiv" "MBone Kiv v0.1 (Load Session)"]
    if {$name ne ""} {
        set tmp_session(filename) $name
    }
    if {[winfo exists .edit_session]} {
        kiv_grab .edit_session
    }
}

proc edit_session_import {} {
    global env VERSION
    if {![file exists [file join $env(HOME) .sd_cache]]} {
        AlertBox "\n $VERSION error: \n\n Cannot import sessions from SD. \n File ~/.sd_cache not found. \n" \
            "" "" "$VERSION (Import Session)" Ok
        return
    }
    editor_take_desc
    sd_import 0
}

# Checks of Ok and Save: a name, a valid maximum TTL, the scope warning.
# Returns 1 when the editor's copy can be committed.
proc edit_session_checks {} {
    global tmp_session
    if {[string trim $tmp_session(name)] eq ""} {
        session_alert "Please specify a session name." "Edit Session"
        return 0
    }
    set ttl [scope2ttl $tmp_session(scope) $tmp_session(max_ttl)]
    if {![is_decimal $ttl 255]} {
        session_alert "$tmp_session(max_ttl) is not a valid ttl (0 .. 255)." "Edit Session"
        return 0
    }
    if {[scope_warning $ttl] != 0} {
        return 0
    }
    set tmp_session(max_ttl) [decimal_text $ttl]
    set tmp_session(iface) [string trim $tmp_session(iface)]
    if {$tmp_session(iface) ne ""} {
        set known [network_interfaces]
        if {$known ne "" && $tmp_session(iface) ni $known} {
            session_alert "There is no network interface \"$tmp_session(iface)\"." "Edit Session"
            return 0
        }
    }
    editor_take_desc
    return 1
}

proc edit_session_ok {} {
    global tmp_session session session_editor
    if {[refuse_while_recording "Edit Session"] || ![edit_session_checks]} {
        return
    }
    if {$tmp_session(filename) eq ""} {
        set tmp_session(filename) [name2filename [string trim $tmp_session(name)]]
    }
    set tmp_session(filename) [check_session_ext $tmp_session(filename)]
    untrace_session
    fill_session
    if {$session_editor(new)} {
        if {![save_session]} {
            # Nothing is lost: the editor stays open for another file name.
            trace_session
            return
        }
        enable_recording
        update_session
    } else {
        update_session
    }
    close_session_editor
}

proc edit_session_save {} {
    global tmp_session session session_editor VERSION
    if {[refuse_while_recording "Save Session"] || ![edit_session_checks]} {
        return
    }
    set filename $tmp_session(filename)
    if {$filename eq ""} {
        session_alert "No filename specified." "Save Session"
        return
    }
    if {![string match *.kiv $filename]} {
        set tmp_session(filename) $filename.kiv
        AlertBox "\n $VERSION: \n\n The session filename did not end on \".kiv\" (corrected). \n" \
            "" "" "$VERSION (Save Session)" Ok
        return
    }
    set old $session(filename)
    untrace_session
    fill_session
    if {$old ne "" && $old ne $session(filename)} {
        set ok [save_session $old]
    } else {
        set ok [save_session]
    }
    if {$ok} {
        set session_editor(new) 0
        update_session
    }
    update_main_win
    trace_session
    update_session_win
}

proc edit_session_cancel {} {
    untrace_session
    close_session_editor
}

# Closes the editor and an open import window; the main window and the
# index menus show the live session.
proc close_session_editor {} {
    untrace_session
    foreach w {.sd_import .edit_media .edit_session} {
        if {[winfo exists $w]} {
            catch {grab release $w}
            destroy $w
        }
    }
    update_main_win
    update_index_menu
}
