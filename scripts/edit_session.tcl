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

# ===========================================================================
# Session file
# ===========================================================================
#
# A session file is plain text: the magic line, then key=value lines for the
# session and N=key=value lines for medium N. Every value is kept as text:
# nothing read from a file is ever evaluated, so names and descriptions with
# brackets, braces, dollars, quotes or backslashes come back as they were.

# The keys of a medium, in the order in which they are written.
proc media_keys {} {
    return {media_type media_name media_desc media_ip media_port media_ttl media_scope media_cid media_cmd media_mute}
}

# Defaults of a medium read from a file.
proc media_read_defaults {} {
    return {media_type 1 media_name "" media_desc "" media_ip "" media_port "" media_ttl 1
        media_scope "" media_cid 0 media_cmd "" media_mute 0}
}

# Keys whose values must be plain decimal numbers, with their largest value:
# the engine reads them as integers and the tools get them as arguments.
proc numeric_key_limit {key} {
    switch -- $key {
        session_max_ttl - media_ttl { return 255 }
        media_type { return 2 }
        media_port - media_cid { return 65535 }
        media_mute { return 1 }
        default { return "" }
    }
}

# 1 when `value` is a decimal number from 0 to `limit` (at most 10 digits,
# so that it never overflows); leading zeros are allowed.
proc is_decimal {value limit} {
    if {![regexp {^[0-9]{1,10}$} $value]} {
        return 0
    }
    scan $value %d n
    return [expr {$n <= $limit}]
}

# 1 when `addr` is a dotted quad of an IPv4 multicast group (224.0.0.0 to
# 239.255.255.255), the only addresses a medium can be recorded from and
# played to.
proc is_multicast_group {addr} {
    if {![regexp {^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$} $addr -> a b c d]} {
        return 0
    }
    foreach part [list $a $b $c $d] {
        scan $part %d n
        if {$n > 255} {
            return 0
        }
    }
    scan $a %d first
    return [expr {$first >= 224 && $first <= 239}]
}

# Why the group address and port of a medium cannot work, or "" when they
# can: a multicast group and a port from 1 to 65535.
proc media_address_problem {addr port} {
    if {$addr eq ""} {
        return "no group address"
    }
    if {![is_multicast_group $addr]} {
        return "\"$addr\" is not a multicast group address"
    }
    if {$port eq ""} {
        return "no port number"
    }
    if {![is_decimal $port 65535] || [decimal_text $port] < 1} {
        return "\"$port\" is not a valid port number (1 .. 65535)"
    }
    return ""
}

# A decimal text without leading zeros (the interpreter would read "010" as
# octal), or the text unchanged when it is not a decimal number.
proc decimal_text {value} {
    if {[regexp {^[0-9]{1,10}$} $value]} {
        scan $value %d n
        return $n
    }
    return $value
}

# Shows an error of the session file procedures: "$VERSION error:" and the
# text, in a box titled with the version (and the operation, when given).
proc session_alert {text {operation ""}} {
    global VERSION
    set title $VERSION
    if {$operation ne ""} {
        append title " ($operation)"
    }
    AlertBox "\n $VERSION error: \n\n $text \n" "" "" $title Ok
}

# The description as stored in the file: one line, each newline written as
# "%n" and each "%" as "%%", so that a "%n" typed by the user comes back as
# typed. Carriage returns end lines as well when a file is read, so they
# become newlines first.
proc desc2line {text} {
    set text [string map [list "\r\n" "\n" "\r" "\n"] $text]
    return [string map [list % %% "\n" %n] $text]
}

# The inverse of desc2line: "%n" is a newline, "%%" a percent sign; any
# other "%" stands for itself (as in files written by older versions).
proc line2desc {line} {
    set out ""
    set n [string length $line]
    for {set i 0} {$i < $n} {incr i} {
        set c [string index $line $i]
        if {$c eq "%"} {
            set next [string index $line [expr {$i + 1}]]
            if {$next eq "n"} {
                append out "\n"
                incr i
                continue
            }
            if {$next eq "%"} {
                append out %
                incr i
                continue
            }
        }
        append out $c
    }
    return $out
}

# Any other value as one line: line ends would start new (forged) lines.
proc value2line {value} {
    return [string map [list "\r\n" " " "\r" " " "\n" " "] $value]
}

# Reads session file `filename` into the editor's copy `tmp_session` and,
# when it is read completely, commits it to the live session. With force 1
# (loading from the command line, a command file, rereading) failures are
# not shown, except an unknown media key. Returns 1 or 0.
proc read_session_file {filename {force 0}} {
    global tmp_session READ_ONLY MAGIC nb_of_indices index_list session

    if {$filename eq ""} {
        return [read_failed $force "No filename specified."]
    }
    if {![file exists $filename]} {
        return [read_failed $force "File $filename not found."]
    }
    if {![file isfile $filename] || ![file readable $filename]} {
        return [read_failed $force "File $filename not readable."]
    }
    if {[catch {open $filename r} chan]} {
        return [read_failed $force "File $filename not readable."]
    }
    fconfigure $chan -encoding utf-8
    set ok [catch {read_session_lines $chan $filename $force new} result]
    catch {close $chan}
    if {$ok != 0} {
        return [read_failed $force "File $filename not readable. \n $result"]
    }
    if {!$result} {
        return 0
    }
    # Addresses that cannot work are refused here, naming the medium, and
    # not later at the socket. Like an unknown media key this is shown even
    # when reading is forced.
    for {set i 1} {$i <= $new(nb_of_media)} {incr i} {
        if {$new(media_list,$i,media_type) ni {1 2}} {
            continue
        }
        set why [media_address_problem $new(media_list,$i,media_ip) $new(media_list,$i,media_port)]
        if {$why ne ""} {
            session_alert "File $filename has wrong format. \n Media \"$new(media_list,$i,media_name)\" ($i): $why."
            return 0
        }
    }

    # The file was read completely: the editor's copy takes it over.
    foreach key [array names tmp_session media_list,*] {
        unset tmp_session($key)
    }
    array set tmp_session [array get new]
    if {[file writable $filename]} {
        set tmp_session(read_only) ""
    } else {
        set tmp_session(read_only) $READ_ONLY
    }
    set tmp_session(filename) $filename
    set tmp_session(data_dir) [file dirname $filename]
    set tmp_session(file_prefix) [file rootname [file tail $filename]]
    set tmp_session(scope) [ttl2scope $tmp_session(max_ttl)]

    set n $tmp_session(nb_of_media)
    set index_media [expr {$n > 0 ? 1 : 0}]
    for {set i 1} {$i <= $n} {incr i} {
        set nb_of_indices($i) 0
        set index_list($i) {}
        set tmp_session(media_list,$i,media_scope) [ttl2scope $tmp_session(media_list,$i,media_ttl)]
        if {$tmp_session(media_list,$i,media_type) eq "2"} {
            set index_media $i
        }
    }
    set tmp_session(index_media) $index_media

    if {[info exists session(indicate)] && $session(indicate) eq "1" && [info commands update_leds] ne ""} {
        update_leds
    }
    set tmp_session(saved) 1
    fill_session
    switch_media $index_media
    if {[info commands set_goto_start_end] ne ""} {
        set_goto_start_end
    }
    if {$tmp_session(read_only) ne "" && [winfo exists .kiv.top.record.menu]} {
        foreach i {0 1 2} {
            .kiv.top.record.menu entryconfigure $i -state disabled
        }
    }
    return 1
}

# Shows a reading failure unless forced; always returns 0.
proc read_failed {force text} {
    if {!$force} {
        session_alert $text
    }
    return 0
}

# Parses the lines of an open session file into the array `arrayName` of
# the caller (session keys name, desc, max_ttl, date, nb_of_media and the
# media_list elements). Returns 1, or 0 after showing what is wrong.
proc read_session_lines {chan filename force arrayName} {
    global MAGIC
    upvar 1 $arrayName s
    set s(nb_of_media) 0

    set line [get_next_line $chan]
    if {$line eq ""} {
        return [read_failed $force "Error reading file $filename: \n EOF reached."]
    }
    if {$line ne $MAGIC} {
        return [read_failed $force "File $filename has \n wrong type $line \n (should be $MAGIC)"]
    }

    set cur 0
    while {[set line [get_next_line $chan]] ne ""} {
        set eq [string first = $line]
        if {$eq < 0} {
            return [read_failed $force [wrong_pattern $filename Unknown $line]]
        }
        set key [string range $line 0 [expr {$eq - 1}]]
        set value [string range $line [expr {$eq + 1}] end]
        switch -- $key {
            session_date { set s(date) $value }
            session_name { set s(name) $value }
            session_desc { set s(desc) [line2desc $value] }
            session_max_ttl {
                if {![is_decimal $value 255]} {
                    return [read_failed $force [wrong_value $filename $line]]
                }
                set s(max_ttl) [decimal_text $value]
            }
            default {
                # A medium line: the current medium or the next one.
                if {$cur >= 1 && $key eq $cur} {
                    set number $cur
                } elseif {$key eq [expr {$cur + 1}]} {
                    set number [incr cur]
                    foreach {k v} [media_read_defaults] {
                        set s(media_list,$number,$k) $v
                    }
                    set s(nb_of_media) $number
                } else {
                    return [read_failed $force [wrong_pattern $filename Unknown $key]]
                }
                if {![parse_media $number $value $filename s]} {
                    return 0
                }
            }
        }
    }
    if {![info exists s(max_ttl)]} {
        set s(max_ttl) 15
    }
    return 1
}

# "File ... has wrong format." with the unknown key (spelled "Unknow" for
# media keys, as the message has always read).
proc wrong_pattern {filename word key} {
    return "File $filename has wrong format. \n $word pattern: \"$key\""
}

proc wrong_value {filename line} {
    return "File $filename has wrong format. \n Invalid value: \"$line\""
}

# Stores one key=value of medium `number` (the rest of a media line) into
# the array `arrayName` of the caller (default tmp_session). An unknown key
# is shown even when reading is forced. Returns 1 or 0.
proc parse_media {number rest filename {arrayName tmp_session}} {
    if {$arrayName eq "tmp_session"} {
        upvar #0 tmp_session s
    } else {
        upvar 1 $arrayName s
    }
    set eq [string first = $rest]
    if {$eq < 0} {
        set key $rest
        set value ""
    } else {
        set key [string range $rest 0 [expr {$eq - 1}]]
        set value [string range $rest [expr {$eq + 1}] end]
    }
    if {$key ni [media_keys]} {
        session_alert [wrong_pattern $filename Unknow $key]
        return 0
    }
    set limit [numeric_key_limit $key]
    # A medium without a port yet is written with an empty one.
    if {$key eq "media_port" && $value eq ""} {
        set limit ""
    }
    if {$limit ne "" && ![is_decimal $value $limit]} {
        session_alert [wrong_value $filename "$number=$rest"]
        return 0
    }
    if {$limit ne ""} {
        set value [decimal_text $value]
    }
    set s(media_list,$number,$key) $value
    return 1
}

# Shows the wrong-format message for `filename`; returns 0.
proc wrong_format {filename} {
    session_alert "File $filename has wrong format."
    return 0
}

# The directory and prefix of the recordings of session file `filename`.
proc set_data_names {arrayName filename} {
    upvar #0 $arrayName s
    set s(data_dir) [file dirname $filename]
    set s(file_prefix) [file rootname [file tail $filename]]
}

# Base name (without .rec / .idx) of the recording of medium i of the live
# session, for the directory and prefix given.
proc data_file_base {dir prefix i} {
    global session protocols
    set type $session(media_list,$i,media_type)
    set word none
    if {[info exists protocols($type)]} {
        set word $protocols($type)
    }
    return [file join $dir "${prefix}_${word}_$i"]
}

# Writes the live session to its file `session(filename)`. The recordings
# the session has open (session(data_dir), session(file_prefix)) belong to
# the file it was read from or last saved as; when the file name now names
# other recordings (Save As, a new name typed in the editor), the user is
# asked whether the recordings go along to the new name. `old` is the file
# name the session had before, for a session that has no recordings yet.
# The data names change only when the save succeeds, so a cancelled or
# failed save leaves the session on its own recordings. Returns 1 when
# saved, 0 otherwise.
proc save_session {{old ""}} {
    global session VERSION
    set filename $session(filename)
    if {$session(read_only) ne ""} {
        session_alert "The session \"[string trim $session(name)]\" is read only." "Save Session"
        return 0
    }
    if {$filename eq ""} {
        session_alert "No filename specified." "Save Session"
        return 0
    }
    if {[file exists $filename]} {
        set answer [AlertBox "\n $VERSION warning: \n\n File \"$filename\" already exist. \n Overwrite? \n" \
                        "" "" "$VERSION (Save Session)" Yes Cancel]
        if {$answer != 0} {
            return 0
        }
        if {![file writable $filename] || ![file isfile $filename]} {
            session_alert "Cannot write to file $filename \n Permission denied." "Save Session"
            return 0
        }
    }
    set new_dir [file dirname $filename]
    set new_prefix [file rootname [file tail $filename]]
    set old_dir $session(data_dir)
    set old_prefix $session(file_prefix)
    if {$old_prefix eq "" && $old ne ""} {
        set old_dir [file dirname $old]
        set old_prefix [file rootname [file tail $old]]
    }
    set moving [expr {$old_prefix ne "" && ![same_data_names $old_dir $old_prefix $new_dir $new_prefix]}]
    set answer ""
    if {$moving && [has_recordings $old_dir $old_prefix $old]} {
        set answer [offer_data_copy $old_dir $old_prefix $new_dir $new_prefix]
        if {$answer eq "cancel"} {
            return 0
        }
        # The engine still has the recordings of the old name open: it
        # has to open the new ones.
        if {$answer eq "copied" && $session(loaded) eq "1"} {
            set session(saved) 0
        }
    } elseif {$old_prefix ne "" && ![same_data_names $old_dir $old_prefix $new_dir $new_prefix] &&
              $session(loaded) eq "1"} {
        # Nothing recorded yet: the session simply moves to the new name.
        set session(saved) 0
    }

    if {![write_session_file $filename]} {
        return 0
    }
    # Recordings left under the new name by the session file just
    # overwritten are not this session's: they are set aside, not opened.
    if {$moving && $answer ne "copied"} {
        set_aside_recordings $new_dir $new_prefix
    }
    set session(data_dir) $new_dir
    set session(file_prefix) $new_prefix

    if {$session(loaded) eq "1" && $session(saved) ne "1"} {
        if {![reopen_session $filename]} {
            return 0
        }
    }
    set session(saved) 1
    return 1
}

# Renames the recordings of every medium (and their quality ledgers) under
# the directory and prefix given to <name>.replaced (or .replaced2, ... when that is taken), so that
# nothing recorded is lost and no session opens them.
proc set_aside_recordings {dir prefix} {
    global session
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        set base [data_file_base $dir $prefix $i]
        foreach ext {.idx .rec .quality.json} {
            if {![file exists $base$ext]} {
                continue
            }
            set to $base$ext.replaced
            for {set n 2} {[file exists $to]} {incr n} {
                set to $base$ext.replaced$n
            }
            catch {file rename -- $base$ext $to}
        }
    }
}

# 1 when two directory and prefix pairs name the same recordings.
proc same_data_names {dir1 prefix1 dir2 prefix2} {
    return [expr {[file normalize [file join $dir1 $prefix1]] eq [file normalize [file join $dir2 $prefix2]]}]
}

# 1 when the session file `old` (the name given by Save As) exists or a
# medium of the live session has a recording under the directory and
# prefix given.
proc has_recordings {dir prefix old} {
    global session
    if {$old ne "" && [file exists $old]} {
        return 1
    }
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        set base [data_file_base $dir $prefix $i]
        if {[file exists $base.rec] || [file exists $base.idx]} {
            return 1
        }
    }
    return 0
}

# Asks whether the recordings of the session under the old directory and
# prefix go along to the new ones. Returns "copied", "empty" or "cancel".
proc offer_data_copy {old_dir old_prefix new_dir new_prefix} {
    global session VERSION
    set file_size 0
    set pairs {}
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        set from [data_file_base $old_dir $old_prefix $i]
        set to [data_file_base $new_dir $new_prefix $i]
        foreach ext {.idx .rec} {
            if {[file isfile $from$ext]} {
                incr file_size [file size $from$ext]
            }
        }
        lappend pairs $from $to
    }
    set answer [AlertBox "\n $VERSION: \n\n Do you want to copy the data files of \n this session to the new sessionname \n ($file_size Bytes) \n or start with an empty session? \n" \
                    "" 400x200 "$VERSION (Save Session)" "Copy Data" "Empty Session" "Cancel"]
    switch -- $answer {
        0 {
            foreach {from to} $pairs {
                if {![copy_data_files $from $to]} {
                    return cancel
                }
            }
            return copied
        }
        1 {
            set session(loaded) 1
            set session(saved) 0
            if {[info commands enable_recording] ne ""} {
                enable_recording
            }
            return empty
        }
        default { return cancel }
    }
}

# Copies the .idx and .rec file of one medium, and its quality ledger
# (.quality.json) when it has one; on a failure the copies made
# are removed again and the failure is shown. Returns 1 or 0.
proc copy_data_files {from to} {
    set made {}
    foreach ext {.idx .rec .quality.json} {
        if {![file exists $from$ext]} {
            continue
        }
        if {[catch {file copy -force -- $from$ext $to$ext} err]} {
            foreach f $made {
                catch {file delete -- $f}
            }
            catch {file delete -- $to$ext}
            session_alert "Could not copy file $to$ext \n $err" "Save Session"
            return 0
        }
        lappend made $to$ext
    }
    return 1
}

# Writes the session file. The text goes to a new file next to it that
# then replaces the old one, so a failed write leaves the old file (and the
# session in memory) as they were. Returns 1 or 0.
proc write_session_file {filename} {
    global session VERSION MAGIC
    set tmp "$filename.new[pid]"
    if {[catch {open $tmp w} chan]} {
        session_alert "Cannot write to file $filename \n Permission denied. \n $chan" "Save Session"
        return 0
    }
    fconfigure $chan -encoding utf-8 -translation lf
    set session(date) [clock format [clock seconds] -format "%a %b %e %H:%M:%S %Z %Y"]
    set max $session(max_ttl)
    set lines [list $MAGIC "# This file was generated by $VERSION." \
                   "session_date=$session(date)" \
                   "session_name=[value2line $session(name)]" \
                   "session_desc=[desc2line $session(desc)]" \
                   "session_max_ttl=[value2line $max]"]
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        set ttl $session(media_list,$i,media_ttl)
        if {[string is integer -strict $ttl] && [string is integer -strict $max] && $ttl > $max} {
            set session(media_list,$i,media_ttl) $max
        }
        set session(media_list,$i,media_scope) [ttl2scope $session(media_list,$i,media_ttl)]
        foreach key [media_keys] {
            if {$key eq "media_scope"} {
                continue
            }
            set value ""
            if {[info exists session(media_list,$i,$key)]} {
                set value $session(media_list,$i,$key)
            }
            lappend lines "$i=$key=[value2line $value]"
        }
    }
    set failed [catch {
        puts $chan [join $lines "\n"]
        close $chan
    } err]
    if {!$failed} {
        set failed [catch {file rename -force -- $tmp $filename} err]
    }
    if {$failed} {
        catch {close $chan}
        catch {file delete -- $tmp}
        session_alert "Could not save session $filename \n $err" "Save Session"
        return 0
    }
    return 1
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
    return {loaded read_only saved name desc max_ttl scope filename nb_of_media index_media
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
