# edit_media.tcl -- the media editor: one medium of the session edited in
# the array `media` and stored into the editor's copy `tmp_session` on Ok.
#
# Globals: media_nb (the number of the medium being edited) and
# tmp_media_saved (1 until a field of `media` is written).

proc edit_media {number new} {
    global media media_nb tmp_media_saved tmp_session session VERSION
    set w .edit_media
    if {[winfo exists $w]} {
        raise $w
        return
    }
    # Opened from the main window the editor's copy is the live session.
    if {![winfo exists .edit_session]} {
        clear_tmp_session
        fill_tmp_session
        if {![info exists tmp_session(saved)]} {
            set tmp_session(saved) $session(saved)
        }
    }
    # A running recording cannot take changed media: the editor only shows
    # them, as for a read-only session.
    set read_only [expr {$tmp_session(read_only) ne "" || [session_recording]}]
    if {$read_only} {
        set heading "View Media"
    } elseif {$new eq "1"} {
        set heading "Add Media"
    } else {
        set heading "Edit Media"
    }

    untrace_media
    clear_media
    set media_nb $number
    if {$new ne "1"} {
        foreach key [media_keys] {
            if {[info exists tmp_session(media_list,$number,$key)]} {
                set media($key) $tmp_session(media_list,$number,$key)
            }
        }
    }
    set max $tmp_session(max_ttl)
    if {[string is integer -strict $media(media_ttl)] && [string is integer -strict $max]
        && $media(media_ttl) > $max} {
        set media(media_ttl) $max
    }
    set media(media_scope) [ttl2scope $media(media_ttl)]
    set tmp_media_saved 1

    build_media_editor $w $heading $read_only
    place_window $w [expr {[winfo exists .edit_session] ? ".edit_session" : "."}]
    media_scope_changed $w
    trace_media
    kiv_grab $w
}

proc build_media_editor {w heading read_only} {
    global VERSION protocols media tmp_session
    set state [expr {$read_only ? "disabled" : "normal"}]
    toplevel $w
    wm title $w "$VERSION ($heading)"
    wm protocol $w WM_DELETE_WINDOW edit_media_cancel
    label $w.heading -text $heading -font [editor_font window_title]
    pack $w.heading -side top -pady 4

    set fields {
        media_name "Media Name:" media_desc "Media Desc:" media_ip "IP Address:"
        media_source "Sources:" media_iface "Interface:" media_port "Portnumber:" media_cid "Confid:"
    }
    set entries {}
    foreach {key label} $fields {
        frame $w.$key
        label $w.$key.label -text $label -width 14 -anchor w
        entry $w.$key.entry -textvariable media($key) -width 36 -state $state
        pack $w.$key.label -side left
        pack $w.$key.entry -side left -fill x -expand 1
        pack $w.$key -side top -fill x -padx 6 -pady 1
        lappend entries $w.$key.entry
    }

    frame $w.protocol
    label $w.protocol.label -text "Protocol:" -width 14 -anchor w
    label $w.protocol.name -text [media_protocol_name] -width 8 -anchor w -relief sunken
    menubutton $w.protocol.menu -text " << " -relief raised -menu $w.protocol.menu.m -state $state
    menu $w.protocol.menu.m -tearoff 0
    $w.protocol.menu.m add command -label RTP -command [list media_set_protocol $w 1]
    pack $w.protocol.label $w.protocol.name $w.protocol.menu -side left
    pack $w.protocol -side top -fill x -padx 6 -pady 1

    frame $w.scope
    label $w.scope.label -text "Scope:" -width 14 -anchor w
    pack $w.scope.label -side left
    foreach {value label} {host host site site region region continent cont. world world other ""} {
        radiobutton $w.scope.$value -text $label -variable media(media_scope) -value $value \
            -command [list media_scope_changed $w]
        set ttl [scope2ttl $value 0]
        if {$read_only || ($value ne "other" && [string is integer -strict $tmp_session(max_ttl)]
                           && $ttl > $tmp_session(max_ttl))} {
            $w.scope.$value configure -state disabled
        }
        pack $w.scope.$value -side left
    }
    entry $w.scope.ttl -textvariable media(media_ttl) -width 4
    pack $w.scope.ttl -side left
    pack $w.scope -side top -fill x -padx 6 -pady 1
    lappend entries $w.scope.ttl

    # For an IPv6 group the TTL is the hop limit, and the scope names the
    # IPv6 scope it stands for.
    label $w.scope6 -anchor w -text ""
    pack $w.scope6 -side top -fill x -padx 6
    trace add variable ::media(media_ttl) write [list media_show_ipv6_scope $w]
    trace add variable ::media(media_ip) write [list media_show_ipv6_scope $w]
    bind $w.scope6 <Destroy> [list media_untrace_ipv6_scope $w]

    frame $w.cmd
    label $w.cmd.label -text "Media Command:" -width 14 -anchor w
    entry $w.cmd.entry -textvariable media(media_cmd) -width 30 -state $state
    button $w.cmd.select -text " << " -state $state -command [list media_select_cmd $w]
    pack $w.cmd.label -side left
    pack $w.cmd.entry -side left -fill x -expand 1
    pack $w.cmd.select -side left
    pack $w.cmd -side top -fill x -padx 6 -pady 1
    lappend entries $w.cmd.entry

    # Return moves to the next field.
    set n [llength $entries]
    for {set i 0} {$i < $n - 1} {incr i} {
        bind [lindex $entries $i] <Return> [list focus [lindex $entries [expr {$i + 1}]]]
    }

    frame $w.buttons
    if {!$read_only} {
        button $w.buttons.ok -text "Ok" -width 8 -command edit_media_ok
        pack $w.buttons.ok -side left -padx 10 -expand 1
    }
    button $w.buttons.cancel -text "Cancel" -width 8 -command edit_media_cancel
    pack $w.buttons.cancel -side left -padx 10 -expand 1
    pack $w.buttons -side bottom -fill x -pady 6
}

# The protocol of `media` in capitals ("RTP"), as shown by the editor.
proc media_protocol_name {} {
    global media protocols
    if {[info exists protocols($media(media_type))]} {
        return [string toupper $protocols($media(media_type))]
    }
    return NONE
}

proc media_set_protocol {w type} {
    global media
    set media(media_type) $type
    $w.protocol.name configure -text [media_protocol_name]
}

# Shows, for an IPv6 group, the group's own scope and the IPv6 scope that
# the chosen TTL scope stands for (the hop limit is the TTL).
proc media_show_ipv6_scope {w args} {
    global media
    if {![winfo exists $w.scope6]} {
        return
    }
    $w.scope6 configure -text [media_ipv6_scope_text $media(media_ip) $media(media_ttl)]
}

proc media_ipv6_scope_text {addr ttl} {
    if {![is_ipv6_text $addr]} {
        return ""
    }
    set text "IPv6: hop limit $ttl, scope [ipv6_scope_name [ttl2ipv6scope $ttl]]"
    set scope [ipv6_group_scope $addr]
    if {$scope ne ""} {
        append text "; the group's scope: [ipv6_scope_name $scope]"
    }
    return $text
}

proc media_untrace_ipv6_scope {w} {
    trace remove variable ::media(media_ttl) write [list media_show_ipv6_scope $w]
    trace remove variable ::media(media_ip) write [list media_show_ipv6_scope $w]
}

# A named scope sets the TTL and disables its entry; "other" enables it.
proc media_scope_changed {w} {
    global media tmp_session
    if {![winfo exists $w]} {
        return
    }
    if {$media(media_scope) eq "other"} {
        if {[$w.scope.other cget -state] ne "disabled"} {
            $w.scope.ttl configure -state normal
        }
    } else {
        set media(media_ttl) [scope2ttl $media(media_scope)]
        $w.scope.ttl configure -state disabled
    }
}

proc media_select_cmd {w} {
    global media VERSION
    set name [FSBox "Select playback command for media \"$media(media_name)\"" $media(media_cmd) \
                  "" "" "*" "$VERSION (set media cmd)"]
    if {$name ne ""} {
        set media(media_cmd) $name
    }
    if {[winfo exists $w]} {
        kiv_grab $w
    }
}

# Shows a failed check of the media editor.
proc media_alert {text} {
    global VERSION
    AlertBox "\n $VERSION error: \n\n $text \n" "" "" "$VERSION (Edit Media)" Ok
}

# The checks of Ok, in order; the first failure is shown and returns 0.
proc media_checks {} {
    global media media_nb tmp_session
    set max $tmp_session(max_ttl)
    set ttl [scope2ttl $media(media_scope) $media(media_ttl)]
    if {![is_decimal $ttl 255]} {
        media_alert "$media(media_ttl) is not a valid ttl."
        return 0
    }
    set ttl [decimal_text $ttl]
    set media(media_ttl) $ttl
    if {[string is integer -strict $max] && $ttl > $max} {
        media_alert "Max. ttl for this session is $max"
        set media(media_ttl) $max
        set media(media_scope) [ttl2scope $max]
        media_scope_changed .edit_media
        return 0
    }
    set media(media_scope) [ttl2scope $ttl]
    if {[scope_warning $ttl] != 0} {
        return 0
    }
    if {[string trim $media(media_name)] eq ""} {
        media_alert "Please specify a media name."
        return 0
    }
    if {$media(media_ip) eq ""} {
        media_alert "Please specify an ip address."
        return 0
    }
    set name [string trim $media(media_name)]
    if {[is_ipv6_text $media(media_ip)]} {
        if {![media_ipv6_checks $name $ttl]} {
            return 0
        }
    } else {
        if {![regexp {^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$} $media(media_ip)]} {
            media_alert "$media(media_ip) is not a valid IP address."
            return 0
        }
        # Only a multicast group can be recorded from and played to.
        if {![is_multicast_group $media(media_ip)]} {
            media_alert "Media \"$name\": $media(media_ip) is not a multicast group address."
            return 0
        }
    }
    set media(media_source) [join [regexp -all -inline {[^\s,]+} $media(media_source)] " "]
    set media(media_iface) [string trim $media(media_iface)]
    set iface $media(media_iface)
    if {$iface eq "" && [info exists tmp_session(iface)]} {
        set iface $tmp_session(iface)
    }
    set why [media_join_problem $media(media_ip) $media(media_source) $iface]
    if {$why ne ""} {
        media_alert "Media \"$name\": $why."
        return 0
    }
    if {$media(media_port) eq ""} {
        media_alert "Please specify a port number."
        return 0
    }
    if {![is_decimal $media(media_port) 65535] || [decimal_text $media(media_port)] < 1024} {
        media_alert "$media(media_port) is not a valid port number."
        return 0
    }
    set media(media_port) [decimal_text $media(media_port)]
    if {$media(media_cid) eq ""} {
        set tool [file tail [lindex [regexp -all -inline {\S+} $media(media_cmd)] 0]]
        if {$media(media_type) eq "1" && [string match *nv* $tool]} {
            set media(media_cid) 32
        } else {
            set media(media_cid) 0
        }
    }
    if {![is_decimal $media(media_cid) 65535]} {
        media_alert "$media(media_cid) is not a valid conference id."
        return 0
    }
    set media(media_cid) [decimal_text $media(media_cid)]
    if {$media(media_type) eq "0" || $media(media_type) eq ""} {
        media_alert "Please select a protocol."
        return 0
    }
    if {$media_nb > $tmp_session(nb_of_media)} {
        set name [string trim $media(media_name)]
        for {set i 1} {$i <= $tmp_session(nb_of_media)} {incr i} {
            if {$i != $media_nb && [string trim $tmp_session(media_list,$i,media_name)] eq $name} {
                media_alert "This media name already exists in this session. \n Please chosse another one."
                return 0
            }
        }
    }
    return 1
}

# The checks of an IPv6 group: an IPv6 multicast address whose own scope
# lies within the scope the session allows (the session's maximum TTL
# stands for an IPv6 scope as the media's TTLs do). Returns 1 or 0.
proc media_ipv6_checks {name ttl} {
    global media tmp_session
    set why [ipv6_group_problem $media(media_ip)]
    if {$why ne ""} {
        media_alert "Media \"$name\": $why."
        return 0
    }
    set scope [ipv6_group_scope $media(media_ip)]
    set max $tmp_session(max_ttl)
    if {[string is integer -strict $max] && $scope > [ttl2ipv6scope $max]} {
        media_alert "Media \"$name\": $media(media_ip) has [ipv6_scope_name $scope] scope, beyond this session's scope ([ipv6_scope_name [ttl2ipv6scope $max]])."
        return 0
    }
    return 1
}

proc edit_media_ok {} {
    global media media_nb tmp_media_saved tmp_session session
    if {[refuse_while_recording "Edit Media"]} {
        return
    }
    untrace_media
    if {![media_checks]} {
        trace_media
        return
    }
    if {$media_nb > $tmp_session(nb_of_media)} {
        set tmp_session(nb_of_media) $media_nb
    }
    foreach key [media_keys] {
        set tmp_session(media_list,$media_nb,$key) $media($key)
    }
    # A medium left unchanged does not make a changed session saved.
    if {$tmp_media_saved eq "0"} {
        set tmp_session(saved) 0
        set session(saved) 0
    }
    destroy .edit_media
    if {[winfo exists .edit_session]} {
        update_session_win
        update_index_menu 1
        kiv_grab .edit_session
    } else {
        fill_session
        update_session
        update_main_win
    }
}

proc edit_media_cancel {} {
    untrace_media
    destroy .edit_media
    if {[winfo exists .edit_session]} {
        kiv_grab .edit_session
    }
}

# Change tracking: a write to any field of `media` marks the medium changed.
proc trace_media {} {
    untrace_media
    foreach key [media_keys] {
        trace add variable ::media($key) write media_need_save
    }
}

proc untrace_media {} {
    foreach key [media_keys] {
        trace remove variable ::media($key) write media_need_save
    }
}

proc media_need_save {args} {
    global tmp_media_saved
    set tmp_media_saved 0
}
