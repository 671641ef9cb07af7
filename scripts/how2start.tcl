# how2start.tcl -- starting and stopping the conferencing tools (vat, vic,
# nv) that render the media of a played-back session, on this host or on
# another one through rsh.
#
# Tools are run as argument lists, never through a local shell. A remote
# start goes through rsh, whose remote side hands the words to a shell:
# every word after the host is quoted for that shell, so no value of a
# session can add shell words there. Started tools are found again in the
# process listing named by PS_CMD (all of the user's processes, whether or
# not they have a terminal).

# ---------------------------------------------------------------------------
# Command lines

# The words of a tool's command line, or {"" reason} when it cannot be
# built. kind: vat (how2start_vat) or rtp (how2start_rtp).
proc tool_command_line {kind host cmd addr port ttl cid} {
    set words [regexp -all -inline {\S+} $cmd]
    if {[llength $words] == 0} {
        set words [expr {$kind eq "vat" ? "vat" : "vic"}]
    }
    set tool [file tail [lindex $words 0]]
    if {$kind eq "vat"} {
        set style [expr {[string match *vat* $tool] ? "vat" : ""}]
    } elseif {[string match *vat* $tool]} {
        set style rtp_vat
    } elseif {[string match *vic* $tool]} {
        set style rtp_vat
    } elseif {[string match *nv* $tool]} {
        set style nv
    } else {
        set style ""
    }
    if {$style eq ""} {
        return [list "" unknown]
    }
    if {$host ne "" && ![regexp {^[A-Za-z0-9][A-Za-z0-9._-]*$} $host]} {
        return [list "" "host \"$host\""]
    }
    if {![is_ipv4 $addr]} {
        return [list "" "address \"$addr\""]
    }
    if {![is_decimal $port 65535]} {
        return [list "" "port \"$port\""]
    }
    if {![is_decimal $ttl 255]} {
        return [list "" "ttl \"$ttl\""]
    }
    if {![is_decimal $cid 65535]} {
        return [list "" "conference id \"$cid\""]
    }
    set port [decimal_text $port]
    set ttl [decimal_text $ttl]
    set cid [decimal_text $cid]

    set line {}
    if {$host ne ""} {
        lappend line rsh $host
    }
    lappend line {*}$words
    switch -- $style {
        vat {
            if {$host ne ""} {
                lappend line -display $host:0
            }
            lappend line -t $ttl $addr/$port/$cid
        }
        rtp_vat {
            if {$host ne ""} {
                lappend line -d $host:0
            }
            lappend line -t $ttl $addr/$port
        }
        nv {
            if {$host ne ""} {
                lappend line -display $host:0
            }
            lappend line -ttl $ttl $addr $port $cid
        }
    }
    return [list $line ""]
}

# Shows why no command line could be built; returns "".
proc how2start_failed {cmd why} {
    global VERSION
    if {$why eq "unknown"} {
        AlertBox "\n $VERSION error: \n\n Don't know how to start $cmd \n" "" "" "$VERSION (Start Sessiontools)" Ok
        puts "Don't know how to start $cmd?"
    } else {
        AlertBox "\n $VERSION error: \n\n Cannot start $cmd: invalid $why. \n" "" "" \
            "$VERSION (Start Sessiontools)" Ok
        puts "Cannot start $cmd: invalid $why."
    }
    return ""
}

# The command line (a list of words) that starts vat for a vat medium, or
# "" when the command is no vat.
proc how2start_vat {{host ""} {cmd vat} {addr 224.2.0.1} {port 3456} {ttl 15} {cid 0} {name ""}} {
    lassign [tool_command_line vat $host $cmd $addr $port $ttl $cid] line why
    if {$line eq ""} {
        return [how2start_failed $cmd $why]
    }
    return $line
}

# The command line that starts vat, vic or nv for an RTP medium, or "".
proc how2start_rtp {{host ""} {cmd vic} {addr 224.2.1.1} {port 4444} {ttl 15} {cid 32} {name ""}} {
    lassign [tool_command_line rtp $host $cmd $addr $port $ttl $cid] line why
    if {$line eq ""} {
        return [how2start_failed $cmd $why]
    }
    return $line
}

# ---------------------------------------------------------------------------
# Running commands

# A word for a remote shell: plain words stay, others are single-quoted.
proc shell_quote {word} {
    if {[regexp {^[A-Za-z0-9_./:@%+=,-]+$} $word]} {
        return $word
    }
    return '[string map [list ' '\\''] $word]'
}

# 1 when `exec` would take a word as a redirection or a pipe instead of an
# argument.
proc is_exec_operator {word} {
    return [regexp {^([<>|&]|2>)} $word]
}

# The words that run the command line `line`: locally as they are; through
# rsh with every word after the host quoted for the remote shell.
proc exec_words {line} {
    if {[lindex $line 0] ne "rsh"} {
        return $line
    }
    set words [lrange $line 0 1]
    foreach word [lrange $line 2 end] {
        lappend words [shell_quote $word]
    }
    return $words
}

# Starts a command line in the background. Returns the process number, or
# "" after showing why it failed.
proc run_tool {line} {
    global VERSION
    set words [exec_words $line]
    foreach word $words {
        if {[is_exec_operator $word]} {
            AlertBox "\n $VERSION error: \n\n Cannot start [lindex $line 0]: \n the word \"$word\" is not allowed. \n" \
                "" "" "$VERSION (Start Sessiontools)" Ok
            return ""
        }
    }
    if {[catch {exec {*}$words </dev/null &} pids]} {
        AlertBox "\n $VERSION error: \n\n Cannot start [lindex $line 0]: \n $pids \n" "" "" \
            "$VERSION (Start Sessiontools)" Ok
        return ""
    }
    return [lindex $pids end]
}

# The process listing (PS_CMD) of this host ("" or localhost) or of a remote
# host through rsh; "" when it cannot be read.
proc process_listing {host} {
    global PS_CMD
    set cmd [regexp -all -inline {\S+} $PS_CMD]
    if {$host ne "" && $host ne "localhost"} {
        set cmd [list rsh $host {*}$cmd]
    }
    if {[catch {exec {*}$cmd </dev/null} out]} {
        # Some listings end with a status other than 0; their output counts.
        global errorCode
        if {[lindex $errorCode 0] ne "CHILDSTATUS"} {
            return ""
        }
    }
    return $out
}

# Glob pattern characters of a text taken literally.
proc glob_literal {text} {
    return [string map {\\ \\\\ * \\* ? \\? [ \\[ ] \\]} $text]
}

# ---------------------------------------------------------------------------
# Finding tools started on another host
#
# A remote start returns at once; the tool shows in the remote listing a
# moment later. The listing is read in the background (a pipe with a file
# handler), every 100 ms up to 20 times, so the window stays responsive
# however slow rsh is. State, in the global array `tool_lookup`: `serial`
# (a lookup whose serial is no longer current is dropped: the tools were
# stopped or started again meanwhile), `pending` (medium numbers still
# looked for) and `command,<i>` (the tool's command line as listed).

# Starts looking for the tools of the media in `pending` on `host`.
proc remote_lookup_start {host pending} {
    global tool_lookup
    set serial [incr tool_lookup(serial)]
    set tool_lookup(pending) $pending
    after 100 [list remote_lookup_read $host $serial 20]
}

# Drops every running lookup.
proc remote_lookup_cancel {} {
    global tool_lookup
    incr tool_lookup(serial)
    set tool_lookup(pending) {}
}

# 1 while medium i's tool is still looked for.
proc remote_lookup_pending {i} {
    global tool_lookup
    return [expr {[info exists tool_lookup(pending)] && $i in $tool_lookup(pending)}]
}

# Reads the remote listing once in the background.
proc remote_lookup_read {host serial tries} {
    global tool_lookup PS_CMD
    if {$serial != $tool_lookup(serial)} {
        return
    }
    set cmd [list rsh $host {*}[regexp -all -inline {\S+} $PS_CMD]]
    if {[catch {open |[list {*}$cmd </dev/null 2>/dev/null] r} chan]} {
        remote_lookup_done $host $serial $tries ""
        return
    }
    fconfigure $chan -blocking 0
    set tool_lookup(text,$serial) ""
    fileevent $chan readable [list remote_lookup_input $chan $host $serial $tries]
}

proc remote_lookup_input {chan host serial tries} {
    global tool_lookup
    if {[catch {read $chan} data]} {
        set data ""
    }
    append tool_lookup(text,$serial) $data
    if {![eof $chan]} {
        return
    }
    fileevent $chan readable {}
    # Some listings end with a status other than 0; their output counts.
    catch {close $chan}
    set listing $tool_lookup(text,$serial)
    unset tool_lookup(text,$serial)
    remote_lookup_done $host $serial $tries $listing
}

# Takes the process numbers of the looked-for tools from a listing; asks
# again 100 ms later while some are missing and tries are left.
proc remote_lookup_done {host serial tries listing} {
    global tool_lookup session
    if {$serial != $tool_lookup(serial)} {
        return
    }
    # The session was closed or its tools forgotten meanwhile.
    if {![info exists session(tools_started)] || $session(tools_started) ne $host} {
        remote_lookup_cancel
        return
    }
    set missing {}
    foreach i $tool_lookup(pending) {
        if {![info exists tool_lookup(command,$i)]} {
            continue
        }
        set pid [listed_tool_pid $listing $tool_lookup(command,$i)]
        if {$pid > 0} {
            set session(media_list,$i,media_pid) $pid
        } else {
            lappend missing $i
        }
    }
    set tool_lookup(pending) $missing
    if {[llength $missing] > 0 && $tries > 1} {
        after 100 [list remote_lookup_read $host $serial [expr {$tries - 1}]]
    } else {
        set tool_lookup(pending) {}
    }
}

# The process number of the tool `command` in a listing: the first field of
# the first line that shows the command after the time column; 0 when none
# does.
proc listed_tool_pid {listing command} {
    set pattern "*?:?? [glob_literal $command]*"
    foreach line [split $listing "\n"] {
        if {[string match $pattern $line]} {
            set pid [lindex [regexp -all -inline {\S+} $line] 0]
            if {[string is integer -strict $pid]} {
                return $pid
            }
        }
    }
    return 0
}

# 1 while the local process `pid` runs (a process that ended but was not
# yet reaped counts as ended).
proc local_process_alive {pid} {
    if {![string is integer -strict $pid] || $pid <= 0} {
        return 0
    }
    if {[file isdirectory /proc]} {
        if {[catch {open /proc/$pid/stat r} chan]} {
            return 0
        }
        set stat [read $chan]
        close $chan
        return [expr {[lindex [string range $stat [string last ")" $stat]+1 end] 0] ne "Z"}]
    }
    return [expr {![catch {exec kill -0 $pid}]}]
}

# 1 when the process `pid` is on a line of the listing `listing` (its first
# field).
proc pid_listed {listing pid} {
    foreach line [split $listing "\n"] {
        if {[string match "$pid *" [string trimleft $line]]} {
            return 1
        }
    }
    return 0
}

# ---------------------------------------------------------------------------
# Starting and stopping the tools of the session

# Starts the tool of every medium chosen in the starter window (all media
# when started without it, e.g. from a command file) on `host` ("" or
# localhost: this host). A medium whose tool runs (or is still looked for
# on the remote host) is not started again. Every started process is kept:
# the tool's process number in media_pid (for a remote tool once the remote
# listing shows it) and the local process in tool_local(<i>), so that
# stop_tools ends them all. In the starter window the box of each started
# medium is cleared and the boxes of those that failed stay set. Returns 1,
# or 0 when a tool could not be started (the others are started all the
# same).
proc start_tools {{host ""}} {
    global session protocols start_playing VERSION tool_local tool_lookup
    if {$session(loaded) ne "1"} {
        return 0
    }
    set remote $host
    if {$remote eq "localhost"} {
        set remote ""
    }
    # Processes of tools of an earlier session that the user kept running
    # are no longer this session's.
    if {$session(tools_started) eq ""} {
        array unset tool_local
        remote_lookup_cancel
    }
    set error 0
    set started 0
    set pending {}
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        set chosen media_list,$i,start_it
        if {[info exists session($chosen)] && $session($chosen) ne "1"} {
            if {![tool_running $i]} {
                set session(media_list,$i,media_pid) 0
            }
            continue
        }
        if {[tool_running $i]} {
            if {[info exists session($chosen)]} {
                set session($chosen) 0
            }
            continue
        }
        set proto ""
        catch {set proto $protocols($session(media_list,$i,media_type))}
        set procname how2start_$proto
        set line ""
        if {$proto in {vat rtp}} {
            set line [$procname $remote $session(media_list,$i,media_cmd) $session(media_list,$i,media_ip) \
                          $session(media_list,$i,media_port) $session(media_list,$i,media_ttl) \
                          $session(media_list,$i,media_cid) $session(name)]
        }
        if {$line eq ""} {
            AlertBox "\n $VERSION error: \n\n Sorry, don't know how to start media \n\
                \"$session(media_list,$i,media_name)\" ($procname). \n" "" "" "$VERSION (Start Sessiontools)" Ok
            set error 1
            continue
        }
        puts [join $line " "]
        flush stdout
        set pid [run_tool $line]
        if {$pid eq ""} {
            set error 1
            continue
        }
        set tool_local($i) $pid
        if {$remote ne ""} {
            set session(media_list,$i,media_pid) 0
            set tool_lookup(command,$i) [join [lrange $line 2 end] " "]
            lappend pending $i
        } else {
            set session(media_list,$i,media_pid) $pid
        }
        if {[info exists session($chosen)]} {
            set session($chosen) 0
        }
        incr started
    }
    if {[llength $pending] > 0} {
        remote_lookup_start $remote [concat [pending_lookups] $pending]
    }
    # Started tools are remembered even when another one failed, so that
    # they can be stopped.
    if {$started > 0} {
        set session(tools_started) [expr {$host eq "" ? "localhost" : $host}]
    }
    if {$error} {
        return 0
    }
    if {$start_playing eq "play"} {
        set start_playing ""
        set session(state) [kiv_ctrl play]
    }
    return 1
}

# The media whose remote tools are still looked for.
proc pending_lookups {} {
    global tool_lookup
    if {![info exists tool_lookup(pending)]} {
        return {}
    }
    return $tool_lookup(pending)
}

# 1 when medium i's tool was started and has not ended: a local tool whose
# process runs, a remote tool found in the listing or still looked for.
proc tool_running {i} {
    global session tool_local
    if {[remote_lookup_pending $i]} {
        return 1
    }
    set pid 0
    if {[info exists session(media_list,$i,media_pid)]} {
        set pid $session(media_list,$i,media_pid)
    }
    if {$session(tools_started) eq ""} {
        return 0
    }
    if {![string is integer -strict $pid] || $pid <= 0} {
        return [expr {[info exists tool_local($i)] && [local_process_alive $tool_local($i)]}]
    }
    if {$session(tools_started) ne "" && $session(tools_started) ne "localhost"} {
        return 1
    }
    return [local_process_alive $pid]
}

# Stops the started tools that are still running (after asking when ask is
# 1).
proc stop_tools {{ask 0}} {
    global session alertBox VERSION
    if {$session(loaded) ne "1" || $session(tools_started) eq ""} {
        return
    }
    if {$ask eq "1"} {
        set answer [AlertBox "\n $VERSION: \n\n Do you want to close the session-tools? \n" "" "" \
                        "$VERSION (Close Session Tools)" Yes No]
        if {$answer != 0} {
            return
        }
    }
    set after_before 0
    if {[info exists alertBox(after)]} {
        set after_before $alertBox(after)
    }
    set alertBox(after) 4
    AlertBox "\n $VERSION: \n\n Looking for open session-tools. \n Please wait ... \n" "" "" \
        "$VERSION (Close Session Tools)"
    set alertBox(after) $after_before
    update idletasks

    remote_lookup_cancel
    set host $session(tools_started)
    set listing [process_listing $host]
    set found 0
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        set pid 0
        if {[info exists session(media_list,$i,media_pid)]} {
            set pid $session(media_list,$i,media_pid)
        }
        if {[string is integer -strict $pid] && $pid > 0 && [pid_listed $listing $pid]} {
            incr found
        } else {
            set session(media_list,$i,media_pid) 0
        }
    }
    if {$found > 0} {
        for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
            set pid $session(media_list,$i,media_pid)
            if {$pid > 0} {
                set cmd [list kill $pid]
                if {$host ne "localhost"} {
                    set cmd [list rsh $host kill $pid]
                }
                puts [join $cmd " "]
                flush stdout
                catch {exec {*}$cmd </dev/null}
                set session(media_list,$i,media_pid) 0
            }
        }
        set session(tools_started) ""
        end_local_tools
        return
    }
    set session(tools_started) ""
    end_local_tools
    if {$ask eq "1"} {
        AlertBox "\n $VERSION: \n\n Sorry, couldn't find the session-tools, \n they were probably closed already. \n" \
            "" "" "$VERSION (Close Session Tools)" " OK "
    }
}

# Ends the local processes of started tools that still run (for a remote
# tool: its rsh, whose tool was not found in the listing) and forgets them.
proc end_local_tools {} {
    global tool_local
    foreach {i pid} [array get tool_local] {
        if {[local_process_alive $pid]} {
            catch {exec kill $pid}
        }
    }
    array unset tool_local
}

# ---------------------------------------------------------------------------
# The tool starter window

proc start_tools_win {{play ""}} {
    global session start_playing hostname VERSION
    set start_playing $play
    set w .starttools
    if {$session(loaded) ne "1" || [winfo exists $w]} {
        return
    }
    if {$session(tools_started) ne "" && $play eq "play"} {
        set start_playing ""
        set session(state) [kiv_ctrl play]
        return
    }
    if {![info exists hostname]} {
        set hostname ""
    }
    toplevel $w
    place_window $w
    wm title $w "$VERSION (Start Session Tools)"
    wm protocol $w WM_DELETE_WINDOW tools_esc
    label $w.heading -text "Select Session Tools to Start:" -font [editor_font window_title]
    pack $w.heading -side top -pady 4
    frame $w.media
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        set session(media_list,$i,start_it) 0
        checkbutton $w.media.m$i -text [tool_line_text $i] -width 45 -anchor w \
            -variable session(media_list,$i,start_it) -state [tool_box_state $i]
        pack $w.media.m$i -side top -fill x
    }
    pack $w.media -side top -fill x -padx 6
    frame $w.host
    label $w.host.label -text "Start tools on host: "
    entry $w.host.entry -textvariable hostname -width 24
    pack $w.host.label $w.host.entry -side left
    pack $w.host -side top -fill x -padx 6 -pady 4
    frame $w.buttons
    button $w.buttons.start -text [expr {$play eq "play" ? "Start Tools and Play" : "Start Tools"}] \
        -command tools_ok
    button $w.buttons.cancel -text "Cancel" -command tools_esc
    pack $w.buttons.start $w.buttons.cancel -side left -expand 1 -padx 8
    pack $w.buttons -side bottom -fill x -pady 6
    bind $w.host.entry <Return> "[list $w.buttons.start invoke]; break"
    bind $w <Return> [list $w.buttons.start invoke]
    bind $w <Escape> [list $w.buttons.cancel invoke]
    kiv_grab $w
}

# The command line of medium i on this host, as the starter window shows it.
proc tool_line_text {i} {
    global session protocols
    set proto ""
    catch {set proto $protocols($session(media_list,$i,media_type))}
    set cmd $session(media_list,$i,media_cmd)
    if {$proto in {vat rtp}} {
        lassign [tool_command_line $proto "" $cmd $session(media_list,$i,media_ip) \
                     $session(media_list,$i,media_port) $session(media_list,$i,media_ttl) \
                     $session(media_list,$i,media_cid)] line why
        if {$line ne ""} {
            return [join $line " "]
        }
    }
    return "$session(media_list,$i,media_name): don't know how to start \"$cmd\""
}

# The box of a medium whose tool runs cannot be chosen again.
proc tool_box_state {i} {
    return [expr {[tool_running $i] ? "disabled" : "normal"}]
}

# Start: the window closes when every chosen tool started; otherwise it
# stays, with the boxes of the started tools cleared and disabled and those
# that failed still set.
proc tools_ok {} {
    global hostname session
    if {[start_tools $hostname]} {
        close_tools_win
        return
    }
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        if {[winfo exists .starttools.media.m$i]} {
            .starttools.media.m$i configure -state [tool_box_state $i]
        }
    }
}

proc tools_esc {} {
    global hostname session start_playing
    if {$hostname eq ""} {
        set hostname localhost
    }
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        catch {unset session(media_list,$i,start_it)}
    }
    set start_playing ""
    close_tools_win
}

proc close_tools_win {} {
    global session
    # Without the window a start (from a command file) takes every medium.
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        catch {unset session(media_list,$i,start_it)}
    }
    set w .starttools
    if {[winfo exists $w]} {
        catch {grab release $w}
        destroy $w
    }
}
