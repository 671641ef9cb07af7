# sources_win.tcl -- the Sources window: every source of every medium of
# the session with what this receiver heard of it (packets, loss,
# duplicates, reordering, jitter, silences), live from the engine while
# recording and from the recordings' ledgers otherwise; refreshed about
# once a second while it is open.

# Columns of the source table: key in the ledger, heading, width in
# characters.
set sources_columns {
    packets Packets 8
    lost Lost 6
    loss "Loss %" 6
    duplicates Dup 5
    out_of_order Late 5
    jitter_ms "Jitter ms" 8
    sequence_restarts Restarts 7
    longest_silence_ms "Longest silence" 14
    addr Sender 14
}

# Opens the window (or raises it) and starts its refresh.
proc sources_win {} {
    global font VERSION sources_columns
    set w .sources
    if {[winfo exists $w]} {
        raise $w
        sources_refresh
        return
    }
    toplevel $w
    wm title $w "$VERSION: Sources"
    wm iconname $w Sources
    set keys {}
    foreach {key heading width} $sources_columns {
        lappend keys $key
    }
    ttk::treeview $w.tree -columns $keys -height 12 -selectmode browse \
        -yscrollcommand [list $w.scroll set]
    scrollbar $w.scroll -command [list $w.tree yview]
    $w.tree heading #0 -text "Medium / source"
    $w.tree column #0 -width 220 -stretch 1
    set charw [font measure TkDefaultFont 0]
    foreach {key heading width} $sources_columns {
        $w.tree heading $key -text $heading
        $w.tree column $key -width [expr {$width * $charw + 10}] -anchor e -stretch 0
    }
    $w.tree column addr -anchor w
    label $w.status -anchor w -justify left -font $font(default)
    frame $w.buttons
    button $w.buttons.close -text Close -font $font(default) -command [list destroy $w]
    pack $w.buttons.close -side right -padx 4 -pady 4
    pack $w.buttons -side bottom -fill x
    pack $w.status -side bottom -fill x -padx 4
    pack $w.scroll -side right -fill y
    pack $w.tree -side left -fill both -expand 1
    bind $w <Key-Escape> [list destroy $w]
    sources_refresh
}

# The recording prefix of medium i of the loaded session.
proc sources_prefix {i} {
    global session
    return [data_file_base $session(data_dir) $session(file_prefix) $i]
}

# "12.5" for a loss of lost out of expected packets, "" without numbers.
proc sources_loss_percent {lost expected} {
    if {$expected <= 0} {
        return ""
    }
    return [format %.1f [expr {100.0 * $lost / $expected}]]
}

# "1 min 5 s", "850 ms" for a time in ms.
proc sources_duration {ms} {
    if {$ms < 1000} {
        return "$ms ms"
    }
    set s [expr {$ms / 1000}]
    if {$s < 60} {
        return [format "%.1f s" [expr {$ms / 1000.0}]]
    }
    return "[expr {$s / 60}] min [expr {$s % 60}] s"
}

# The row values of a source (a ledger dict) in column order.
proc sources_row {src} {
    global sources_columns
    set values {}
    foreach {key heading width} $sources_columns {
        switch -- $key {
            loss { lappend values [sources_loss_percent [dict get $src lost] [dict get $src expected]] }
            longest_silence_ms { lappend values [sources_duration [dict get $src longest_silence_ms]] }
            default { lappend values [dict get $src $key] }
        }
    }
    return $values
}

# A source's name: its protocol and SSRC (or conference id for vat).
proc sources_name {src} {
    set protocol [dict get $src protocol]
    if {$protocol eq "vat"} {
        return "vat conference [dict get $src confid]"
    }
    return [format "%s SSRC %08x" $protocol [dict get $src ssrc]]
}

# Fills the table anew from the ledgers, and again in a second while the
# window is open; a failure is shown in the window.
proc sources_refresh {} {
    after cancel sources_refresh
    if {![winfo exists .sources]} {
        return
    }
    if {[catch sources_fill msg]} {
        .sources.status configure -text "Cannot show the sources: $msg"
    }
    after 1000 sources_refresh
}

# One row per medium and one below it per source.
proc sources_fill {} {
    global session media_silent
    set w .sources
    $w.tree delete [$w.tree children {}]
    set n 0
    if {[info exists session(nb_of_media)] && [string is integer -strict $session(nb_of_media)] &&
            [info exists session(loaded)] && $session(loaded) eq "1"} {
        set n $session(nb_of_media)
    }
    set status {}
    for {set i 1} {$i <= $n} {incr i} {
        if {[catch {kiv_quality ledger $i [sources_prefix $i]} ledger]} {
            lappend status "Medium $i: $ledger"
            continue
        }
        set medium [dict get $ledger medium]
        set name $i
        catch {set name "$i $session(media_list,$i,media_name)"}
        set from [dict get $ledger from]
        set text "$name ($from)"
        if {[info exists media_silent($i)] && $media_silent($i)} {
            append text " - silent"
        }
        set drops [dict get $medium buffer_drops]
        if {$drops eq ""} {
            set drops ?
        }
        set item [$w.tree insert {} end -id medium$i -text $text -open 1 -values \
                      [list [dict get $medium datagrams] "" "" "" "" "" "" \
                           [sources_duration [dict get $medium longest_silence_ms]] ""]]
        set k 0
        foreach src [dict get $ledger sources] {
            $w.tree insert $item end -id source$i.[incr k] -text [sources_name $src] -values [sources_row $src]
        }
        lappend status "Medium $name: [dict get $medium malformed] malformed, $drops lost in the receive buffer,\
            [dict get $medium ssrc_changes] SSRC changes"
        if {[dict get $ledger note] ne ""} {
            lappend status "  [dict get $ledger note]"
        }
    }
    if {$n == 0} {
        lappend status "No session loaded."
    }
    $w.status configure -text [join $status \n]
}
