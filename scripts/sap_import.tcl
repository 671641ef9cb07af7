# sap_import.tcl -- importing a session announced by SAP: a live session
# directory, like the import from the session directory's cache.
#
# The kiv_sap command listens on the SAP groups once the window was opened
# (and goes on listening, so that the list fills while the program runs);
# the window shows the sessions announced, the media of the selected one,
# and imports it as a new session. What the announcements say comes from
# strangers on the network: it is shown and written as text, never
# evaluated, and the import checks it like an SDP file.
#
# sap_view(keys) lists the keys of the shown sessions in list order,
# sap_view(generation) the directory's state they were read from.

proc sap_import_menu {} {
    global VERSION
    if {![kiv_sap running] && [catch {kiv_sap start} msg]} {
        AlertBox "\n $VERSION error: \n\n Cannot listen for session announcements. \n $msg \n" \
            "" "" "$VERSION (Import Session from SAP)" Ok
        return
    }
    sap_import
}

proc sap_import {} {
    global VERSION sap_view
    set w .sap_import
    if {[winfo exists $w]} {
        catch {grab release $w}
        destroy $w
    }
    sap_cancel_refresh
    toplevel $w
    place_window $w .
    wm title $w "$VERSION (Import Session from SAP)"
    label $w.heading -text "Import Session from SAP" -font [editor_font window_title]
    pack $w.heading -side top -pady 4
    label $w.update -text "" -anchor w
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
    listbox $w.media.box -height 4 -width 60 -exportselection 0 -selectmode browse \
        -yscrollcommand [list $w.media.scroll set]
    scrollbar $w.media.scroll -command [list $w.media.box yview]
    pack $w.media.scroll -side right -fill y
    pack $w.media.box -side left -fill both -expand 1
    pack $w.media -side top -fill both -expand 1 -padx 6

    bind $w.sessions.box <ButtonRelease-1> sap_show_media
    bind $w.sessions.box <<ListboxSelect>> sap_show_media
    bind $w.sessions.box <Double-Button-1> sap_import_selected
    frame $w.buttons
    button $w.buttons.import -text "Import Session" -command sap_import_selected
    button $w.buttons.dismiss -text "Dismiss" -command sap_import_dismiss
    pack $w.buttons.import $w.buttons.dismiss -side left -expand 1 -padx 6
    pack $w.buttons -side bottom -fill x -pady 6

    set sap_view(keys) {}
    set sap_view(generation) -1
    sap_refresh
}

# Stops the redraws of a window that is gone or replaced.
proc sap_cancel_refresh {} {
    global sap_view
    if {[info exists sap_view(after)]} {
        after cancel $sap_view(after)
        unset sap_view(after)
    }
}

# Redraws the list when the directory changed, keeping the selection on
# the same session; runs again every second while the window is open.
proc sap_refresh {} {
    global sap_view
    set w .sap_import
    if {![winfo exists $w]} {
        return
    }
    set sap_view(after) [after 1000 sap_refresh]
    set generation [kiv_sap generation]
    if {$generation == $sap_view(generation)} {
        return
    }
    set sap_view(generation) $generation
    set selected [sap_selected_key]
    set entries [kiv_sap list]
    set sap_view(keys) {}
    set sap_view(entries) $entries
    $w.sessions.box delete 0 end
    foreach e $entries {
        lappend sap_view(keys) [dict get $e key]
        $w.sessions.box insert end "[dict get $e name]  ([dict get $e origin])"
    }
    set counts [kiv_sap counts]
    set text "Sessions announced: [llength $entries]"
    if {[dict get $counts rejected] > 0} {
        append text "   (unreadable announcements: [dict get $counts rejected])"
    }
    $w.update configure -text $text
    set p [lsearch -exact $sap_view(keys) $selected]
    if {$p < 0 && [llength $entries] > 0} {
        set p 0
    }
    if {$p >= 0} {
        $w.sessions.box selection set $p
        $w.sessions.box see $p
    }
    sap_show_media
}

# The key of the selected session, "" when none is.
proc sap_selected_key {} {
    global sap_view
    set w .sap_import
    if {![winfo exists $w]} {
        return ""
    }
    set sel [$w.sessions.box curselection]
    if {[llength $sel] != 1} {
        return ""
    }
    return [lindex $sap_view(keys) [lindex $sel 0]]
}

# Shows the media of the selected session.
proc sap_show_media {} {
    global sap_view
    set w .sap_import
    $w.media.box delete 0 end
    set sel [$w.sessions.box curselection]
    if {[llength $sel] != 1 || ![info exists sap_view(entries)]} {
        $w.media_name configure -text "\"\""
        return
    }
    set e [lindex $sap_view(entries) [lindex $sel 0]]
    $w.media_name configure -text "\"[dict get $e name]\""
    foreach m [dict get $e media] {
        set line "[dict get $m media] [dict get $m group]/[dict get $m port]/[dict get $m ttl]"
        append line " [dict get $m protocol] [join [dict get $m formats] " "]"
        $w.media.box insert end $line
    }
}

proc sap_import_dismiss {} {
    set w .sap_import
    catch {grab release $w}
    destroy $w
    sap_cancel_refresh
}

# Imports the selected session as a new session file and opens it.
proc sap_import_selected {} {
    global sap_view VERSION
    set operation "Import Session from SAP"
    set key [sap_selected_key]
    if {$key eq ""} {
        session_alert "Please select a session." $operation
        return 0
    }
    set e [lindex $sap_view(entries) [lsearch -exact $sap_view(keys) $key]]
    if {[refuse_while_recording $operation] || ![close_session]} {
        return 0
    }
    set proposal [name2filename [string trim [dict get $e name]]].kiv
    set name [FSBox "Select a filename for this session:" $proposal "" "" "*.kiv" "$VERSION ($operation)"]
    if {$name eq ""} {
        return 0
    }
    set name [check_session_ext $name]
    if {[file exists $name]} {
        session_alert "File $name already exists. \n An import never overwrites a session; choose another name." \
            $operation
        return 0
    }
    if {[catch {kiv_sap import $key $name} outcome]} {
        session_alert $outcome $operation
        return 0
    }
    if {![format_outcome $outcome $operation]} {
        return 0
    }
    sap_import_dismiss
    return [load_session $name]
}

# ---------------------------------------------------------------------------
# Announcing a replay (Options > Announce replays by SAP): while the session
# plays, its description is announced on the SAP group of its scope, so
# that listeners see it appear; when it stops playing a deletion follows.

if {![info exists sap_announce_replays]} {
    set sap_announce_replays 0
}

proc sap_announce_toggle {} {
    global sap_announce_replays
    trace remove variable ::session(state) write sap_announce_follow
    if {$sap_announce_replays eq "1"} {
        trace add variable ::session(state) write sap_announce_follow
        sap_announce_follow
    } else {
        kiv_sap withdraw
    }
}

# Follows session(state): announcing while it is "playing". Failures are
# shown on the message line; they never reach whoever set the state.
proc sap_announce_follow {args} {
    global session sap_announce_replays
    set playing [expr {$sap_announce_replays eq "1" && [info exists session(state)] &&
                       $session(state) eq "playing" && [info exists session(filename)] &&
                       $session(filename) ne "" && $session(loaded) eq "1"}]
    if {$playing && ![kiv_sap announcing]} {
        if {[catch {kiv_sap announce $session(filename)} msg]} {
            catch {print_msg "Cannot announce the replay: $msg"}
        }
    } elseif {!$playing && [kiv_sap announcing]} {
        catch {kiv_sap withdraw}
    }
}
