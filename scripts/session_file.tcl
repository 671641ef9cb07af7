# session_file.tcl -- reading and writing session files (.kiv): the
# file format, its checks and the messages for files that do not fit.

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

# The keys of a medium, in the order in which they are written. The last
# ones are optional: written only when set, so that a file that does not
# use them is written as before. A reader older than these keys refuses a
# file that has them with its message for an unknown media key, naming it
# ("Unknow pattern: "media_source""), and loads nothing.
#   media_source  the senders to record (source-specific join), addresses
#                 separated by blanks; empty for any sender
#   media_iface   the network interface to join and send on (e.g. eth1);
#                 empty for the system's choice. The session editor's
#                 interface is written into every medium that names none,
#                 and one interface that every medium names is read back
#                 as the session's.
#   media_rtpmap  the mappings of dynamic payload types taken from an SDP
#                 description ("96/90000/VP8 97/48000/opus/2"): the clock
#                 the recording stamps such packets by, and the encoding
#                 names an exported description gives.
proc media_keys {} {
    return {media_type media_name media_desc media_ip media_port media_ttl media_scope media_cid media_cmd media_mute
        media_source media_iface media_rtpmap}
}

proc media_optional_keys {} {
    return {media_source media_iface media_rtpmap}
}

# 1 when `value` is a list of mappings of dynamic payload types: words
# <type 96..127>/<clock in Hz, 1 to 9 digits>[/<encoding>[/<channels>]],
# separated by blanks.
proc is_rtpmap_list {value} {
    foreach word [split $value " "] {
        if {$word eq ""} {
            continue
        }
        if {![regexp {^(9[6-9]|1[01][0-9]|12[0-7])/[1-9][0-9]{0,8}(/[A-Za-z0-9._+-]{1,32}(/[1-9][0-9]{0,2})?)?$} \
                  $word]} {
            return 0
        }
    }
    return 1
}

# Defaults of a medium read from a file.
proc media_read_defaults {} {
    return {media_type 1 media_name "" media_desc "" media_ip "" media_port "" media_ttl 1
        media_scope "" media_cid 0 media_cmd "" media_mute 0 media_source "" media_iface "" media_rtpmap ""}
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

# The eight 16-bit fields of an IPv6 address text (with "::" and an
# IPv4 tail allowed), or "" when the text is no IPv6 address.
proc ipv6_fields {addr} {
    if {![regexp {^[0-9A-Fa-f:.]+$} $addr] || [string first ":" $addr] < 0} {
        return ""
    }
    # An IPv4 tail becomes the two fields it stands for.
    if {[regexp {^(.*:)([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$} $addr -> head a b c d]} {
        foreach part [list $a $b $c $d] {
            scan $part %d n
            if {$n > 255} {
                return ""
            }
            lappend q $n
        }
        lassign $q a b c d
        set addr $head[format %x:%x [expr {$a * 256 + $b}] [expr {$c * 256 + $d}]]
    }
    if {[string first "." $addr] >= 0 || [string first ":::" $addr] >= 0} {
        return ""
    }
    set halves [split [string map [list :: !] $addr] !]
    if {[llength $halves] > 2} {
        return ""
    }
    set out {}
    foreach half $halves {
        set fields {}
        if {$half ne ""} {
            foreach f [split $half :] {
                if {![regexp {^[0-9A-Fa-f]{1,4}$} $f]} {
                    return ""
                }
                lappend fields [expr "0x$f"]
            }
        }
        lappend out $fields
    }
    if {[llength $halves] == 1} {
        set fields [lindex $out 0]
        return [expr {[llength $fields] == 8 ? $fields : ""}]
    }
    set n [expr {[llength [lindex $out 0]] + [llength [lindex $out 1]]}]
    if {$n > 7} {
        return ""
    }
    return [concat [lindex $out 0] [lrepeat [expr {8 - $n}] 0] [lindex $out 1]]
}

# 1 when `addr` is written as an IPv6 address (it holds a colon).
proc is_ipv6_text {addr} {
    return [expr {[string first ":" $addr] >= 0}]
}

# The IPv6 scopes that the TTL scopes stand for (host and link, site,
# organisation, global) and their names.
proc ttl2ipv6scope {ttl} {
    if {![string is integer -strict $ttl] || $ttl <= 1} {
        return 2
    }
    if {$ttl <= 15} {
        return 5
    }
    if {$ttl <= 47} {
        return 8
    }
    return 14
}

proc ipv6_scope_name {scope} {
    switch -- $scope {
        1 { return interface-local }
        2 { return link }
        4 { return admin }
        5 { return site }
        8 { return organisation }
        14 { return global }
        default { return "scope $scope" }
    }
}

# The scope field of an IPv6 multicast group, "" for other addresses.
proc ipv6_group_scope {addr} {
    set f [ipv6_fields $addr]
    if {$f eq "" || ([lindex $f 0] >> 8) != 0xFF} {
        return ""
    }
    return [expr {[lindex $f 0] & 0x0F}]
}

# 1 for a group whose senders a receiver must name: 232.0.0.0/8, ff3x::/32.
proc is_source_specific_group {addr} {
    if {[is_ipv6_text $addr]} {
        set f [ipv6_fields $addr]
        return [expr {$f ne "" && ([lindex $f 0] & 0xFFF0) == 0xFF30 && [lindex $f 1] == 0}]
    }
    return [regexp {^0*232\.} $addr]
}

# The names of this host's network interfaces (those of the network
# namespace the program runs in), or "" when they cannot be read.
proc network_interfaces {} {
    if {[catch {open /proc/net/dev r} chan]} {
        return ""
    }
    set names {}
    catch {
        while {[gets $chan line] >= 0} {
            if {[regexp {^\s*([^\s:]+):} $line -> name]} {
                lappend names $name
            }
        }
    }
    catch {close $chan}
    return $names
}

# Why an IPv6 group cannot be a medium's, or "" when it can.
proc ipv6_group_problem {addr} {
    set f [ipv6_fields $addr]
    if {$f eq ""} {
        return "\"$addr\" is not an IPv6 address"
    }
    if {([lindex $f 0] >> 8) != 0xFF} {
        return "\"$addr\" is not a multicast group address"
    }
    set scope [expr {[lindex $f 0] & 0x0F}]
    if {$scope == 0 || $scope == 15} {
        return "\"$addr\" has the reserved IPv6 scope $scope (groups are ff02 link, ff05 site, ff08 organisation, ff0e global)"
    }
    if {[lrange $f 1 end] eq {0 0 0 0 0 0 0}} {
        return "\"$addr\" has no group identifier"
    }
    return ""
}

# Why the senders and interface of a medium on group `addr` cannot work,
# or "" when they can: sources are addresses of the group's family (at
# most 10), a source-specific group needs one, a link-local IPv6 group an
# interface, and a named interface must exist.
proc media_join_problem {addr sources iface} {
    set six [is_ipv6_text $addr]
    set family [expr {$six ? "IPv6" : "IPv4"}]
    set list [regexp -all -inline {[^\s,]+} $sources]
    if {[llength $list] > 10} {
        return "at most 10 sources can be named, not [llength $list]"
    }
    foreach src $list {
        set ok [expr {$six ? [ipv6_fields $src] ne "" :
                      [regexp {^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$} $src]}]
        if {$ok && !$six} {
            foreach part [split $src .] {
                scan $part %d n
                if {$n > 255} {
                    set ok 0
                }
            }
        }
        if {!$ok} {
            return "the source \"$src\" is not an $family address like the group"
        }
        if {($six && [ipv6_group_scope $src] ne "") || (!$six && [is_multicast_group $src])} {
            return "the source $src is a multicast address"
        }
    }
    if {[llength $list] == 0 && [is_source_specific_group $addr]} {
        set range [expr {$six ? "ff3x::/32" : "232.0.0.0/8"}]
        return "$addr is a source-specific group ($range): name the source to receive from"
    }
    if {$iface ne ""} {
        set known [network_interfaces]
        if {$known ne "" && $iface ni $known} {
            return "there is no network interface \"$iface\""
        }
    } elseif {$six} {
        set scope [ipv6_group_scope $addr]
        if {$scope ne "" && $scope <= 2} {
            return "$addr has [ipv6_scope_name $scope] scope: name the network interface to join on"
        }
    }
    return ""
}

# Why the group address and port of a medium cannot work, or "" when they
# can: a multicast group (IPv4, or IPv6 in ff00::/8) and a port from 1 to
# 65535; with the sources and interface given, also media_join_problem.
proc media_address_problem {addr port {sources ""} {iface ""}} {
    if {$addr eq ""} {
        return "no group address"
    }
    if {[is_ipv6_text $addr]} {
        set why [ipv6_group_problem $addr]
        if {$why ne ""} {
            return $why
        }
    } elseif {![is_multicast_group $addr]} {
        return "\"$addr\" is not a multicast group address"
    }
    if {$port eq ""} {
        return "no port number"
    }
    if {![is_decimal $port 65535] || [decimal_text $port] < 1} {
        return "\"$port\" is not a valid port number (1 .. 65535)"
    }
    return [media_join_problem $addr $sources $iface]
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
    set why [session_media_problem new]
    if {$why ne ""} {
        session_alert "File $filename has wrong format. \n $why."
        return 0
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

# Why a medium of the session read into the caller's array `arrayName`
# cannot be recorded or played (its group, port, sources or interface),
# naming the medium; "" when every medium can.
proc session_media_problem {arrayName} {
    upvar 1 $arrayName s
    for {set i 1} {$i <= $s(nb_of_media)} {incr i} {
        if {$s(media_list,$i,media_type) ni {1 2}} {
            continue
        }
        set iface $s(media_list,$i,media_iface)
        if {$iface eq "" && [info exists s(iface)]} {
            set iface $s(iface)
        }
        set why [media_address_problem $s(media_list,$i,media_ip) $s(media_list,$i,media_port) \
                     $s(media_list,$i,media_source) $iface]
        if {$why ne ""} {
            return "Media \"$s(media_list,$i,media_name)\" ($i): $why"
        }
    }
    return ""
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
    # One interface named by every medium is the session's (as the session
    # editor writes it).
    set s(iface) ""
    set ifaces {}
    for {set i 1} {$i <= $s(nb_of_media)} {incr i} {
        lappend ifaces $s(media_list,$i,media_iface)
    }
    if {[llength [lsort -unique $ifaces]] == 1 && [lindex $ifaces 0] ne ""} {
        set s(iface) [lindex $ifaces 0]
        for {set i 1} {$i <= $s(nb_of_media)} {incr i} {
            set s(media_list,$i,media_iface) ""
        }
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
    if {$key eq "media_rtpmap" && ![is_rtpmap_list $value]} {
        session_alert [wrong_value $filename "$number=$rest"]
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
# the directory and prefix given to <name>.replaced (or .replaced2, ... when
# that is taken), so that nothing recorded is lost and no session opens them.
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
# (.quality.json) when it has one; on a failure the copies made are removed
# again and the failure is shown. Returns 1 or 0.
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
    # The session's interface (the session editor's) is written into each
    # medium that names none: a session key would be refused by older
    # readers without a word when they load from a command file, a media
    # key is refused with its name.
    set session_iface ""
    if {[info exists session(iface)]} {
        set session_iface $session(iface)
    }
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
            if {$key eq "media_iface" && $value eq ""} {
                set value $session_iface
            }
            if {$value eq "" && $key in [media_optional_keys]} {
                continue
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
