# index_ctrl.tcl -- the index control window: the index marks of the index
# medium listed, searched, added and deleted, and the skip buttons.
#
# A mark entry is a list: time stamp in ms, mark bits, then the display
# text (hh:mm:ss and the mark's name), as `kiv_ctrl index` returns it. An
# entry whose last word ends in "*" is only in the list, not in the file.
# Per medium i the entries are kept sorted in index_list(i), their number
# in nb_of_indices(i).

# The kinds of marks, in the order of the dialogs' check boxes:
# {bit label skip-hint-word}.
proc index_kinds {} {
    return {
        {1 "new sync unit"} {2 "new speaker"} {4 "new format"}
        {8 "user level 1"} {16 "user level 2"} {32 "user level 3"} {64 "user level 4"} {128 "user level 5"}
    }
}

proc index_alert {text} {
    global VERSION
    AlertBox "\n $VERSION error: \n\n $text \n" "" "" "$VERSION (Index Control)" Ok
}

# Index navigation needs a loaded session with an index medium.
proc can_use_index {} {
    global session
    if {$session(loaded) ne "1"} {
        index_alert "No session loaded."
        return 0
    }
    set m $session(index_media)
    if {![string is integer -strict $m] || $m < 1 || $m > $session(nb_of_media)} {
        index_alert "No index media selected."
        return 0
    }
    return 1
}

# Changing marks needs, in addition, a session that may be written.
proc can_write_index {} {
    global session
    if {![can_use_index]} {
        return 0
    }
    if {$session(read_only) ne ""} {
        index_alert "This session is read only."
        return 0
    }
    return 1
}

# hh:mm:ss of a time stamp in ms.
proc ms2hms {ms} {
    set s [expr {$ms / 1000}]
    return [format %02d:%02d:%02d [expr {$s / 3600}] [expr {$s / 60 % 60}] [expr {$s % 60}]]
}

# The entries of an answer of `kiv_ctrl index`; anything that is not a
# well formed entry is left out.
proc index_entries {answer} {
    if {[catch {llength $answer}]} {
        return {}
    }
    set entries {}
    foreach entry $answer {
        if {[catch {llength $entry} n] || $n < 3} {
            continue
        }
        if {![string is integer -strict [lindex $entry 0]] || ![string is integer -strict [lindex $entry 1]]} {
            continue
        }
        lappend entries $entry
    }
    return $entries
}

# Orders entries by their time stamp.
proc idx_cmp {a b} {
    set ta [lindex $a 0]
    set tb [lindex $b 0]
    if {$ta < $tb} {
        return -1
    }
    if {$ta > $tb} {
        return 1
    }
    return 0
}

# Appends the entries not yet in new_index_list; returns how many.
proc add_index {entries} {
    global new_index_list
    set added 0
    foreach entry $entries {
        if {$entry ni $new_index_list} {
            lappend new_index_list $entry
            incr added
        }
    }
    return $added
}

# The text of an entry in the list.
proc index_text {entry} {
    return [join [lrange $entry 2 end] " "]
}

proc index_listbox {} {
    return .index_ctrl.list.box
}

# Sorts new_index_list, keeps it as the index medium's list and shows it.
proc update_index_listbox {} {
    global new_index_list index_list nb_of_indices session
    set new_index_list [lsort -command idx_cmp $new_index_list]
    set m $session(index_media)
    set index_list($m) $new_index_list
    set nb_of_indices($m) [llength $new_index_list]
    show_index_list
}

# Fills the window's list from the index medium's entries.
proc show_index_list {} {
    global index_list session
    set box [index_listbox]
    if {![winfo exists $box]} {
        return
    }
    set m $session(index_media)
    set entries {}
    if {[info exists index_list($m)]} {
        set entries $index_list($m)
    }
    $box delete 0 end
    foreach entry $entries {
        $box insert end [index_text $entry]
    }
    if {[llength $entries] == 0} {
        $box insert end "- none -"
        .index_ctrl.buttons.delete configure -state disabled
    } elseif {![index_recording]} {
        .index_ctrl.buttons.delete configure -state normal
    }
}

proc index_recording {} {
    global session
    return [expr {$session(state) eq "recording"}]
}

# The label of medium j: its name and, when there is one, its description.
proc index_media_label {j} {
    global tmp_session
    if {$j == 0 || ![info exists tmp_session(media_list,$j,media_name)]} {
        return "- none -"
    }
    return [media_line tmp_session $j]
}

# Makes medium j the index medium and shows its list.
proc switch_media {j {label ""}} {
    global session tmp_session auto_blank_skip_time VERSION
    if {![string is integer -strict $j]} {
        set j 0
    }
    set session(index_media) $j
    set tmp_session(index_media) $j
    if {$j == 0 && [info exists auto_blank_skip_time] && [string is integer -strict $auto_blank_skip_time]
        && $auto_blank_skip_time > 0} {
        if {[info commands set_goto_start_end] ne ""} {
            set_goto_start_end
        } else {
            kiv_ctrl no_auto_blank_skip
            set auto_blank_skip_time 0
        }
        AlertBox "\n $VERSION info: \n\n Auto Blank Skip turned off. \n" "" "" "$VERSION (Index Control)" Ok
    }
    if {$label eq ""} {
        set label [index_media_label $j]
    }
    if {[winfo exists .kiv.middle.right.index_ctrl.media_label]} {
        .kiv.middle.right.index_ctrl.media_label configure -text $label
    }
    if {[winfo exists .index_ctrl]} {
        .index_ctrl.media.label configure -text $label
        show_index_list
    }
}

# Rebuilds the index-medium menus: the main window's (unless local_only)
# and the index window's.
proc update_index_menu {{local_only 0}} {
    global session tmp_session auto_blank_skip_time
    if {$local_only ne "1"} {
        fill_tmp_session
        fill_index_menu .kiv.middle.right.index_ctrl.media.menu
    }
    fill_index_menu .index_ctrl.media.button.menu
    if {$session(loaded) eq "1"} {
        set gap 0
        if {[info exists auto_blank_skip_time]} {
            set gap $auto_blank_skip_time
        }
        kiv_ctrl set_auto_blank_skip $session(index_media) $gap
    }
}

proc fill_index_menu {m} {
    global tmp_session
    if {![winfo exists $m]} {
        return
    }
    $m delete 0 end
    set n $tmp_session(nb_of_media)
    if {![string is integer -strict $n]} {
        set n 0
    }
    for {set j 0} {$j <= $n} {incr j} {
        set label [index_media_label $j]
        $m add command -label $label -command [list index_action switch_media $j $label]
    }
}

# Runs an action of the window unless a running macro is to continue.
proc index_action {args} {
    if {[info commands user_action] ne ""} {
        uplevel #0 [list user_action {*}$args]
    } else {
        uplevel #0 $args
    }
}

# ---------------------------------------------------------------------------
# The window

proc show_index_ctrl {} {
    global session VERSION index_level
    set w .index_ctrl
    if {[winfo exists $w]} {
        raise $w
        return
    }
    toplevel $w
    wm title $w "$VERSION (Indexcontrol)"
    wm protocol $w WM_DELETE_WINDOW index_ctrl_dismiss
    foreach key {<Key-q> <Key-i> <Control-Key-c> <Control-Key-d>} {
        bind $w $key [list toggle_index_ctrl 0]
    }

    frame $w.media
    menubutton $w.media.button -text "Indexmedia:" -relief raised -menu $w.media.button.menu
    menu $w.media.button.menu -tearoff 0
    label $w.media.label -text "- none -" -anchor w -width 30
    pack $w.media.button -side left
    pack $w.media.label -side left -fill x -expand 1 -padx 4
    pack $w.media -side top -fill x -padx 4 -pady 4

    frame $w.list
    listbox $w.list.box -selectmode multiple -height 10 -width 40 -exportselection 0 \
        -yscrollcommand [list $w.list.scroll set]
    scrollbar $w.list.scroll -command [list $w.list.box yview]
    pack $w.list.scroll -side right -fill y
    pack $w.list.box -side left -fill both -expand 1
    pack $w.list -side top -fill both -expand 1 -padx 4

    frame $w.buttons
    button $w.buttons.delete -text "delete" -command [list index_action index_delete_selected]
    button $w.buttons.delete_all -text "delete all" -command [list index_action delete_all_indices]
    button $w.buttons.add -text "add ($index_level)" -command [list index_action index_add]
    button $w.buttons.get -text "get" -command [list index_action get_indices]
    pack $w.buttons.delete $w.buttons.delete_all $w.buttons.add $w.buttons.get -side left -expand 1 -fill x
    pack $w.buttons -side top -fill x -padx 4 -pady 2

    frame $w.level
    for {set i 1} {$i <= 5} {incr i} {
        radiobutton $w.level.l$i -text "level $i" -variable index_level -value $i \
            -command [list index_level_changed $w]
        pack $w.level.l$i -side left -expand 1
    }
    pack $w.level -side top -fill x -padx 4

    frame $w.skip
    foreach {name dir kind icon hint} {
        prev_user prev_index user prev_index_1 "goto previous index"
        prev_speaker prev_index speaker prev_speaker "goto previous speaker"
        prev_ts prev_index sync prev_ts "goto previous sync unit"
        next_ts next_index sync next_ts "goto next sync unit"
        next_speaker next_index speaker next_speaker "goto next speaker"
        next_user next_index user next_index_1 "goto next index"
    } {
        button $w.skip.$name -command [list index_action index_skip $dir $kind]
        index_button_look $w.skip.$name $icon $hint
        bind $w.skip.$name <Enter> [list $w.help configure -text $hint]
        bind $w.skip.$name <Leave> [list $w.help configure -text ""]
        pack $w.skip.$name -side left -expand 1
    }
    pack $w.skip -side top -fill x -padx 4 -pady 2

    frame $w.modes
    label $w.modes.del -text "Delete:"
    radiobutton $w.modes.del_both -text "from list and file" -variable idx_delete_mode -value list_and_file
    radiobutton $w.modes.del_list -text "only from the list" -variable idx_delete_mode -value list
    grid $w.modes.del $w.modes.del_both $w.modes.del_list -sticky w
    label $w.modes.add -text "Add:"
    radiobutton $w.modes.add_both -text "to list and file" -variable idx_add_mode -value list_and_file
    radiobutton $w.modes.add_list -text "only to the list" -variable idx_add_mode -value list
    grid $w.modes.add $w.modes.add_both $w.modes.add_list -sticky w
    pack $w.modes -side top -fill x -padx 4 -pady 2

    label $w.help -text "" -anchor w
    pack $w.help -side top -fill x -padx 4
    button $w.dismiss -text "Dismiss" -command index_ctrl_dismiss
    pack $w.dismiss -side top -pady 4

    place_window $w
    set session(index_ctrl) 1
    $w.list.box insert end "- none -"
    $w.buttons.delete configure -state disabled
    bind_click_on_index
    switch_media $session(index_media)
    update_index_menu 1
    index_level_changed $w
    if {[index_recording]} {
        set_index_rec
    }
}

# A skip button shows its bitmap, or the hint when the bitmap is missing.
proc index_button_look {b icon hint} {
    global bmp
    if {[info exists bmp($icon)] && ![catch {$b configure -bitmap $bmp($icon)}]} {
        return
    }
    $b configure -text $hint
}

proc index_ctrl_dismiss {} {
    toggle_index_ctrl 0
}

proc index_level_changed {w} {
    global index_level
    $w.buttons.add configure -text "add ($index_level)"
    index_button_look $w.skip.prev_user prev_index_$index_level "goto previous index"
    index_button_look $w.skip.next_user next_index_$index_level "goto next index"
}

proc bind_click_on_index {} {
    bind [index_listbox] <Double-Button-1> [list index_action index_jump]
}

# A double click on one entry plays from (or goes to) its time.
proc index_jump {} {
    global session
    if {[index_recording]} {
        return
    }
    set box [index_listbox]
    set sel [$box curselection]
    set m $session(index_media)
    set entries {}
    if {[info exists ::index_list($m)]} {
        set entries $::index_list($m)
    }
    if {[llength $sel] == 0 || [llength $entries] == 0} {
        index_alert "No index selected."
        return
    }
    if {[llength $sel] > 1} {
        index_alert "More than one index selected."
        return
    }
    set entry [lindex $entries [lindex $sel 0]]
    engine_state [kiv_ctrl goto ms [lindex $entry 0]]
}

# The six skip buttons: previous/next mark of the kind (user: the user
# mark of the chosen level) in the index medium.
proc index_skip {dir kind} {
    global session index_level index_values
    if {![can_use_index]} {
        return
    }
    switch -- $kind {
        user { set mask $index_values(USER$index_level) }
        speaker { set mask $index_values(NEW_SP) }
        default { set mask $index_values(NEW_TS) }
    }
    engine_state [kiv_ctrl goto $dir $session(index_media) $mask]
}

# ---------------------------------------------------------------------------
# Adding

proc index_add {} {
    global session index_level index_values idx_add_mode new_index_list index_list
    if {![can_write_index]} {
        return
    }
    set m $session(index_media)
    set bit $index_values(USER$index_level)
    if {$idx_add_mode eq "list"} {
        set ts [kiv_ctrl get_ts $m]
        if {![string is integer -strict $ts]} {
            return
        }
        set entries [list [list $ts $bit [ms2hms $ts] USER_INDEX "($index_level)*"]]
    } else {
        set entries [index_entries [kiv_ctrl index set $m $bit]]
    }
    set new_index_list {}
    if {[info exists index_list($m)]} {
        set new_index_list $index_list($m)
    }
    add_index $entries
    update_index_listbox
    if {[llength $entries] > 0} {
        index_show_entry [lindex $entries 0]
    }
}

# Selects an entry and scrolls it into view.
proc index_show_entry {entry} {
    global index_list session
    set p [lsearch -exact $index_list($session(index_media)) $entry]
    set box [index_listbox]
    if {$p < 0 || ![winfo exists $box]} {
        return
    }
    $box selection clear 0 end
    $box selection set $p
    $box yview [expr {$p < 9 ? 0 : $p - 9}]
}

# ---------------------------------------------------------------------------
# Deleting

proc index_delete_selected {} {
    if {![can_write_index]} {
        return
    }
    set sel [[index_listbox] curselection]
    if {[llength $sel] == 0 || [llength [current_index_list]] == 0} {
        index_alert "No index selected."
        return
    }
    delete_indices $sel
}

proc current_index_list {} {
    global index_list session
    set m $session(index_media)
    if {[info exists index_list($m)]} {
        return $index_list($m)
    }
    return {}
}

# Deletes the entries at the given list positions (in ascending order).
# In mode "list_and_file" the mark is deleted from the file as well and
# the entry goes only when that succeeded; entries that are only in the
# list go from the list in either mode.
proc delete_indices {positions} {
    global session idx_delete_mode index_list nb_of_indices
    set m $session(index_media)
    set entries [current_index_list]
    set removed 0
    foreach p [lsort -integer -unique $positions] {
        set q [expr {$p - $removed}]
        if {$q < 0 || $q >= [llength $entries]} {
            continue
        }
        set entry [lindex $entries $q]
        set ok 1
        if {$idx_delete_mode eq "list_and_file" && ![string match *\\* [lindex $entry end]]} {
            set ok [expr {[kiv_ctrl index delete $m [lindex $entry 0] [lindex $entry 1]] eq "1"}]
        }
        if {$ok} {
            set entries [lreplace $entries $q $q]
            incr removed
        }
    }
    set index_list($m) $entries
    set nb_of_indices($m) [llength $entries]
    show_index_list
}

# The check boxes of the search and bulk delete dialogs; `count` boxes,
# the ninth being "all indices".
proc index_kind_boxes {w var count} {
    set i 1
    foreach kind [index_kinds] {
        checkbutton $w.k$i -text [lindex $kind 1] -variable ${var}($i) -anchor w
        pack $w.k$i -side top -fill x
        incr i
    }
    if {$count == 9} {
        checkbutton $w.k9 -text "all indices" -variable ${var}(9) -anchor w
        pack $w.k9 -side top -fill x
    }
}

# The mask of the checked boxes: 255 for "all indices".
proc index_mask {var} {
    upvar #0 $var boxes
    if {[info exists boxes(9)] && $boxes(9) eq "1"} {
        return 255
    }
    set mask 0
    set i 1
    foreach kind [index_kinds] {
        if {[info exists boxes($i)] && $boxes($i) eq "1"} {
            set mask [expr {$mask | [lindex $kind 0]}]
        }
        incr i
    }
    return $mask
}

proc start_choice {w var} {
    global curr_time
    set now "00:00:00"
    if {[info exists curr_time]} {
        set now $curr_time
    }
    radiobutton $w.begin -text "beginning of the file" -variable $var -value 1 -anchor w
    radiobutton $w.current -text "current position ($now)" -variable $var -value 0 -anchor w
    pack $w.begin $w.current -side top -fill x
}

proc delete_all_indices {} {
    global del_idx
    if {![can_write_index]} {
        return
    }
    set w .delete_all_indices
    catch {destroy $w}
    toplevel $w
    place_window $w .index_ctrl
    wm title $w "MBone Kiv v1.0tcl (Delete Indices)"
    label $w.heading -text "Choose indices to delete"
    pack $w.heading -side top -pady 4
    frame $w.kinds
    index_kind_boxes $w.kinds del_idx 8
    pack $w.kinds -side top -fill x -padx 8
    frame $w.mode
    label $w.mode.label -text "Delete:" -anchor w
    radiobutton $w.mode.both -text "from list and file" -variable idx_delete_mode -value list_and_file -anchor w
    radiobutton $w.mode.list -text "only from the list" -variable idx_delete_mode -value list -anchor w
    pack $w.mode.label $w.mode.both $w.mode.list -side top -fill x
    pack $w.mode -side top -fill x -padx 8 -pady 2
    frame $w.start
    label $w.start.label -text "Start deleting at:" -anchor w
    pack $w.start.label -side top -fill x
    start_choice $w.start where2start
    pack $w.start -side top -fill x -padx 8 -pady 2
    frame $w.buttons
    button $w.buttons.ok -text "Ok" -width 8 -command delete_all_indices_ok
    button $w.buttons.cancel -text "Cancel" -width 8 -command [list destroy $w]
    pack $w.buttons.ok $w.buttons.cancel -side left -expand 1 -padx 8
    pack $w.buttons -side bottom -fill x -pady 6
}

# Deletes every listed mark that shares a kind with the checked boxes
# (from the current position on, when so chosen).
proc delete_all_indices_ok {} {
    global session where2start
    set mask [index_mask del_idx]
    set from 0
    if {$where2start eq "0"} {
        set from [kiv_ctrl get_ts $session(index_media)]
        if {![string is integer -strict $from]} {
            set from 0
        }
    }
    set positions {}
    set p 0
    foreach entry [current_index_list] {
        if {([lindex $entry 1] & $mask) != 0 && [lindex $entry 0] >= $from} {
            lappend positions $p
        }
        incr p
    }
    destroy .delete_all_indices
    delete_indices $positions
}

# ---------------------------------------------------------------------------
# Searching

proc get_indices {} {
    if {![can_use_index]} {
        return
    }
    set w .get_indices
    catch {destroy $w}
    global VERSION
    toplevel $w
    place_window $w .index_ctrl
    wm title $w "$VERSION (Get Indices)"
    label $w.heading -text "Choose index levels to look for:"
    pack $w.heading -side top -pady 4
    frame $w.kinds
    index_kind_boxes $w.kinds get_idx 9
    pack $w.kinds -side top -fill x -padx 8
    frame $w.max
    label $w.max.label -text "Max nb of indices:"
    entry $w.max.entry -textvariable max_indices -width 6
    pack $w.max.label $w.max.entry -side left
    pack $w.max -side top -fill x -padx 8 -pady 2
    frame $w.add
    label $w.add.label -text "Add indices to current list?"
    radiobutton $w.add.yes -text yes -variable add_to_list -value 1
    radiobutton $w.add.no -text no -variable add_to_list -value 0
    pack $w.add.label $w.add.yes $w.add.no -side left
    pack $w.add -side top -fill x -padx 8 -pady 2
    frame $w.start
    label $w.start.label -text "Start searching at:" -anchor w
    pack $w.start.label -side top -fill x
    start_choice $w.start where2start
    pack $w.start -side top -fill x -padx 8 -pady 2
    frame $w.buttons
    button $w.buttons.ok -text "Ok" -width 8 -command get_indices_ok
    button $w.buttons.cancel -text "Cancel" -width 8 -command [list destroy $w]
    pack $w.buttons.ok $w.buttons.cancel -side left -expand 1 -padx 8
    pack $w.buttons -side bottom -fill x -pady 6
}

# Lists the marks of the checked kinds, at most max_indices more.
proc get_indices_ok {} {
    global session max_indices add_to_list where2start new_index_list
    set m $session(index_media)
    set mask [index_mask get_idx]
    set max $max_indices
    if {![string is integer -strict $max] || $max < 0} {
        set max 100
    }
    if {$add_to_list eq "1"} {
        set new_index_list [current_index_list]
        set limit [expr {$max + [llength $new_index_list]}]
    } else {
        set new_index_list {}
        set limit $max
    }
    set from [expr {$where2start eq "0" ? 0 : 1}]
    set answer [kiv_ctrl index get_first $m $mask $from]
    # The engine ends the listing with an empty answer; the count keeps a
    # misbehaving answer from looping for ever.
    set steps 0
    while {$answer ne "" && [llength $new_index_list] < $limit && [incr steps] < 1000000} {
        foreach entry [index_entries $answer] {
            if {[llength $new_index_list] >= $limit} {
                break
            }
            add_index [list $entry]
        }
        if {[llength $new_index_list] >= $limit} {
            break
        }
        set answer [kiv_ctrl index get_next $m $mask]
    }
    catch {destroy .get_indices}
    update_index_listbox
}

# ---------------------------------------------------------------------------
# Recording: only marks can be added.

proc set_index_rec {} {
    set w .index_ctrl
    foreach d {.get_indices .delete_all_indices} {
        catch {destroy $d}
    }
    if {![winfo exists $w]} {
        return
    }
    foreach b {buttons.get buttons.delete buttons.delete_all} {
        $w.$b configure -state disabled
    }
    foreach b [winfo children $w.skip] {
        $b configure -state disabled
    }
}

proc set_index_normal {} {
    set w .index_ctrl
    if {![winfo exists $w]} {
        return
    }
    foreach b {buttons.get buttons.delete_all} {
        $w.$b configure -state normal
    }
    foreach b [winfo children $w.skip] {
        $b configure -state normal
    }
    show_index_list
    if {[llength [current_index_list]] > 0} {
        $w.buttons.delete configure -state normal
    }
}
