# sd_import.tcl -- importing sessions announced in the session directory's
# cache (~/.sd_cache) into the session editor or as a new session.
#
# Everything in the cache was announced over the network by strangers, so
# nothing of it is evaluated, and addresses, ports, TTLs and conference ids
# are checked before they can reach a session: a medium that fails a check
# is skipped with a message.
#
# sd_list holds the parsed sessions: count; k,name k,desc k,addr k,ttl
# k,media for session k; k,j,name k,j,addr k,j,port k,j,cid k,j,ttl k,j,fmt
# k,j,desc for its medium j (all counted from 1). sd_session_index is the
# session selected in the window.

proc sd_cache_file {} {
    global env
    return [file join $env(HOME) .sd_cache]
}

# 1 for a dotted-quad IPv4 address (four numbers 0..255).
proc is_ipv4 {addr} {
    if {![regexp {^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$} $addr -> a b c d]} {
        return 0
    }
    foreach part [list $a $b $c $d] {
        scan $part %d n
        if {$n > 255} {
            return 0
        }
    }
    return 1
}

# The dotted quad without leading zeros in its numbers.
proc ipv4_text {addr} {
    set parts {}
    foreach part [split $addr .] {
        scan $part %d n
        lappend parts $n
    }
    return [join $parts .]
}

proc sd_cache_message {text} {
    global VERSION
    puts "$VERSION error in ~/.sd_cache \n $text\n"
}

# Parses the cache into sd_list; returns the number of sessions.
proc read_sd_cache {} {
    global sd_list
    array unset sd_list
    set sd_list(count) 0
    if {[catch {open [sd_cache_file] r} chan]} {
        return 0
    }
    fconfigure $chan -encoding utf-8
    set k 0
    # The medium that attribute lines describe (0: none).
    set last 0
    while {[gets $chan line] >= 0} {
        set line [string trim $line]
        if {$line eq "" || [string index $line 0] eq "#"} {
            continue
        }
        set prefix [string index $line 0]
        set value [string range $line 2 end]
        if {$prefix eq "n"} {
            incr k
            array set sd_list [list $k,name "" $k,desc "" $k,addr "" $k,ttl 0 $k,media 0]
            set last 0
            continue
        }
        if {$prefix ni {s i o c m a}} {
            sd_cache_message "Unknow prefix: $prefix"
            continue
        }
        if {$k == 0} {
            # Nothing before the first session line belongs to a session.
            continue
        }
        switch -- $prefix {
            s { set sd_list($k,name) $value }
            i { set sd_list($k,desc) $value }
            o {
                if {$sd_list($k,desc) eq ""} {
                    set sd_list($k,desc) "($value)"
                } else {
                    append sd_list($k,desc) " ($value)"
                }
            }
            c { sd_parse_connection $k $value }
            m { set last [sd_parse_medium $k $value] }
            a {
                if {$last > 0} {
                    set colon [string first : $value]
                    set text [string range $value [expr {$colon + 1}] end]
                    set sd_list($k,$last,desc) $text
                    set sd_list($k,$last,fmt) $text
                }
            }
        }
    }
    catch {close $chan}
    set sd_list(count) $k
    return $k
}

# "address ttl": the session's group and TTL, inherited by its media. A
# malformed connection, or an address that is no multicast group, leaves
# the session without an address, so that its media are skipped.
proc sd_parse_connection {k value} {
    global sd_list
    set words [regexp -all -inline {\S+} $value]
    lassign $words addr ttl
    if {[llength $words] != 2 || ![is_multicast_group $addr] || ![is_decimal $ttl 255]} {
        set sd_list($k,addr) ""
        set sd_list($k,ttl) 0
        sd_cache_message "Invalid connection \"$value\" of session \"$sd_list($k,name)\": its media are skipped."
        return
    }
    set sd_list($k,addr) [ipv4_text $addr]
    set sd_list($k,ttl) [decimal_text $ttl]
}

# "name port id": a medium with the session's address and TTL. Returns its
# number, or 0 when it is malformed and skipped.
proc sd_parse_medium {k value} {
    global sd_list
    set words [regexp -all -inline {\S+} $value]
    lassign $words name port cid
    if {$cid eq ""} {
        set cid 0
    }
    set why ""
    if {[llength $words] < 2 || [llength $words] > 3} {
        set why "malformed"
    } elseif {$sd_list($k,addr) eq ""} {
        set why "no valid address"
    } elseif {![is_decimal $port 65535] || [decimal_text $port] < 1024} {
        set why "invalid port"
    } elseif {![is_decimal $cid 65535]} {
        set why "invalid conference id"
    }
    if {$why ne ""} {
        sd_cache_message "Medium \"$value\" of session \"$sd_list($k,name)\" skipped: $why."
        return 0
    }
    set j [incr sd_list($k,media)]
    array set sd_list [list $k,$j,name $name $k,$j,addr $sd_list($k,addr) $k,$j,port [decimal_text $port] \
                           $k,$j,cid [decimal_text $cid] $k,$j,ttl $sd_list($k,ttl) $k,$j,fmt "" $k,$j,desc ""]
    return $j
}

# Protocol number of an imported medium: RTP for every one.
proc sd_format2type {name format} {
    return 1
}

# The command that renders an imported medium.
proc sd_format2cmd {name format} {
    if {$name eq "audio"} {
        return vat
    }
    switch -- $format {
        vic - jpeg { return vic }
        nv { return nv }
        ivs { return ivs }
        default { return "" }
    }
}

# ---------------------------------------------------------------------------
# The window

proc sd_import {{new 0}} {
    global VERSION sd_list sd_session_index
    if {![file exists [sd_cache_file]]} {
        AlertBox "\n $VERSION error: \n\n Cannot import sessions from SD. \n File ~/.sd_cache not found. \n" \
            "" "" "$VERSION (Import Session)" Ok
        return
    }
    set w .sd_import
    if {[winfo exists $w]} {
        catch {grab release $w}
        destroy $w
    }
    toplevel $w
    place_window $w [expr {[winfo exists .edit_session] ? ".edit_session" : "."}]
    wm title $w "$VERSION (Import Session from SD)"
    label $w.heading -text "Import Session from SD" -font [editor_font window_title]
    pack $w.heading -side top -pady 4
    set when unknown
    catch {set when [string trim [time2str [file mtime [sd_cache_file]]]]}
    label $w.update -text "Last ~/.sd_cache update: $when"
    pack $w.update -side top

    label $w.sessions_label -text "Sessions:" -anchor w
    pack $w.sessions_label -side top -fill x -padx 6
    frame $w.sessions
    listbox $w.sessions.box -height 6 -width 60 -exportselection 0 -selectmode browse \
        -yscrollcommand [list $w.sessions.scroll set]
    scrollbar $w.sessions.scroll -command [list $w.sessions.box yview]
    pack $w.sessions.scroll -side right -fill y
    pack $w.sessions.box -side left -fill both -expand 1
    pack $w.sessions -side top -fill both -expand 1 -padx 6

    label $w.media_label -text "Media list of session:" -anchor w
    label $w.media_name -text "\"\"" -anchor w
    pack $w.media_label $w.media_name -side top -fill x -padx 6
    frame $w.media
    listbox $w.media.box -height 4 -width 60 -exportselection 0 -selectmode multiple \
        -yscrollcommand [list $w.media.scroll set]
    scrollbar $w.media.scroll -command [list $w.media.box yview]
    pack $w.media.scroll -side right -fill y
    pack $w.media.box -side left -fill both -expand 1
    pack $w.media -side top -fill both -expand 1 -padx 6

    bind $w.sessions.box <ButtonRelease-1> [list sd_session_clicked $w]
    frame $w.buttons
    if {$new eq "1"} {
        button $w.buttons.import -text "Import Session" -command add_new_sd_session
        pack $w.buttons.import -side left -expand 1 -padx 6
        bind $w.sessions.box <Double-Button-1> add_new_sd_session
    } else {
        button $w.buttons.session -text "Get Session" -command add_sd_session
        button $w.buttons.title -text "Get Title" -command add_sd_title
        button $w.buttons.media -text "Add Media" -command add_sd_media
        pack $w.buttons.session $w.buttons.title $w.buttons.media -side left -expand 1 -padx 6
        bind $w.sessions.box <Double-Button-1> add_sd_session
        bind $w.sessions.box <Double-Button-2> [list sd_middle_double $w %y]
        bind $w.media.box <Double-Button-1> add_sd_media
    }
    button $w.buttons.dismiss -text "Dismiss" -command sd_import_dismiss
    pack $w.buttons.dismiss -side left -expand 1 -padx 6
    pack $w.buttons -side bottom -fill x -pady 6

    set sd_session_index 0
    set n [read_sd_cache]
    for {set k 1} {$k <= $n} {incr k} {
        $w.sessions.box insert end $sd_list($k,name)
    }
    if {$n > 0} {
        $w.sessions.box selection set 0
        update_media_sd_list 1
    }
    kiv_grab $w
}

proc sd_session_clicked {w} {
    set sel [$w.sessions.box curselection]
    if {[llength $sel] == 1} {
        update_media_sd_list [expr {[lindex $sel 0] + 1}]
    }
}

proc sd_middle_double {w y} {
    set p [$w.sessions.box nearest $y]
    $w.sessions.box selection clear 0 end
    $w.sessions.box selection set $p
    update_media_sd_list [expr {$p + 1}]
    add_sd_title
}

# Shows the media of session k.
proc update_media_sd_list {k} {
    global sd_list sd_session_index
    set w .sd_import
    set sd_session_index $k
    if {![winfo exists $w]} {
        return
    }
    $w.media_name configure -text "\"$sd_list($k,name)\""
    $w.media.box delete 0 end
    for {set j 1} {$j <= $sd_list($k,media)} {incr j} {
        set line $sd_list($k,$j,name)
        if {$sd_list($k,$j,desc) ne ""} {
            append line " ($sd_list($k,$j,desc))"
        }
        append line " " [join [list $sd_list($k,$j,addr) $sd_list($k,$j,port) $sd_list($k,$j,cid) \
                                   $sd_list($k,$j,ttl)] /]
        $w.media.box insert end $line
    }
}

proc sd_import_dismiss {} {
    set w .sd_import
    catch {grab release $w}
    destroy $w
    if {[winfo exists .edit_session]} {
        kiv_grab .edit_session
    }
}

# ---------------------------------------------------------------------------
# Importing into the editor's copy

# Name, description and maximum TTL of session k.
proc import_sd_title {k} {
    global sd_list tmp_session
    set tmp_session(name) $sd_list($k,name)
    set tmp_session(desc) $sd_list($k,desc)
    set tmp_session(max_ttl) $sd_list($k,ttl)
    set tmp_session(scope) [ttl2scope $sd_list($k,ttl)]
}

proc import_sd_filename {k} {
    global sd_list tmp_session
    set tmp_session(filename) [name2filename $sd_list($k,name)].kiv
}

# Appends the media at the given list positions of session k; media other
# than audio and video are refused.
proc import_sd_media {k positions} {
    global sd_list tmp_session VERSION
    foreach p [lsort -integer -unique $positions] {
        set j [expr {$p + 1}]
        if {$j < 1 || $j > $sd_list($k,media)} {
            continue
        }
        set name $sd_list($k,$j,name)
        if {$name ni {audio video}} {
            AlertBox "\n $VERSION error: \n\n Format \"$name\" not supported. \n" "" "" "$VERSION (Error)" Ignore
            continue
        }
        set n [expr {$tmp_session(nb_of_media) + 1}]
        set fmt $sd_list($k,$j,fmt)
        array set tmp_session [list \
            media_list,$n,media_name $name \
            media_list,$n,media_desc $sd_list($k,$j,desc) \
            media_list,$n,media_ip $sd_list($k,$j,addr) \
            media_list,$n,media_port $sd_list($k,$j,port) \
            media_list,$n,media_ttl $sd_list($k,$j,ttl) \
            media_list,$n,media_cid $sd_list($k,$j,cid) \
            media_list,$n,media_scope [ttl2scope $sd_list($k,$j,ttl)] \
            media_list,$n,media_type [sd_format2type $name $fmt] \
            media_list,$n,media_cmd [sd_format2cmd $name $fmt] \
            media_list,$n,media_mute 0]
        set tmp_session(nb_of_media) $n
    }
}

proc sd_all_positions {k} {
    global sd_list
    set positions {}
    for {set p 0} {$p < $sd_list($k,media)} {incr p} {
        lappend positions $p
    }
    return $positions
}

# Imports session k with all its media. When the edited session has media
# already, asks whether to overwrite or append them. Returns 1, or 0 when
# cancelled.
proc import_sd_session {k} {
    global tmp_session session_editor VERSION
    if {$tmp_session(nb_of_media) > 0} {
        set answer [AlertBox "\n $VERSION: \n\n Overwrite current media \n or append new media to the session? \n" \
                        "" "" "$VERSION (Import SD Session)" Overwrite Append Cancel]
        if {$answer == 2} {
            return 0
        }
        if {$answer == 0} {
            foreach key [array names tmp_session media_list,*] {
                unset tmp_session($key)
            }
            set tmp_session(nb_of_media) 0
            set tmp_session(index_media) 0
            set session_editor(new) 1
        }
    }
    import_sd_media $k [sd_all_positions $k]
    import_sd_title $k
    import_sd_filename $k
    return 1
}

# After an import into the editor: the session is unsaved, the window
# closes and the editor shows the result.
proc sd_import_done {} {
    global tmp_session
    set tmp_session(saved) 0
    sd_import_dismiss
    update_session_win
    update_index_menu 1
}

proc add_sd_session {} {
    global sd_session_index
    if {$sd_session_index < 1} {
        return
    }
    if {[import_sd_session $sd_session_index]} {
        sd_import_done
    }
}

proc add_sd_title {} {
    global sd_session_index
    if {$sd_session_index < 1} {
        return
    }
    import_sd_title $sd_session_index
    import_sd_filename $sd_session_index
    sd_import_done
}

proc add_sd_media {} {
    global sd_session_index VERSION
    set sel [.sd_import.media.box curselection]
    if {$sd_session_index < 1 || [llength $sel] == 0} {
        AlertBox "\n $VERSION error: \n\n Please select a media. \n" "" "" "$VERSION (Add Media)" Ok
        return
    }
    import_sd_media $sd_session_index $sel
    sd_import_done
}

# Creates a new session from the selected announced session: asks for its
# file name, saves it and opens it.
proc add_new_sd_session {} {
    global sd_session_index tmp_session session
    set k $sd_session_index
    if {$k < 1} {
        return
    }
    catch {grab release .sd_import}
    destroy .sd_import
    foreach key [array names tmp_session media_list,*] {
        unset tmp_session($key)
    }
    set tmp_session(nb_of_media) 0
    import_sd_media $k [sd_all_positions $k]
    import_sd_title $k
    import_sd_filename $k
    set name [FSBox "Select a filename for this session:" $tmp_session(filename) "" "" "*.kiv" \
                  "MBone Kiv v0.1 (Import Session)"]
    if {$name ne ""} {
        set tmp_session(filename) [check_session_ext $name]
        set tmp_session(read_only) ""
        set tmp_session(saved) 0
        set tmp_session(loaded) 0
        set n $tmp_session(nb_of_media)
        set tmp_session(index_media) [expr {$n > 0 ? 1 : 0}]
        # An imported session records under its own new name.
        set tmp_session(data_dir) ""
        set tmp_session(file_prefix) ""
        fill_session
        if {[save_session]} {
            if {[update_session]} {
                enable_recording
            }
        }
    }
    update_main_win
    update_index_menu
}
