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

# The process number of a tool started on a remote host: the first field of
# the first listed line that shows the tool's command line after the time
# column. Asks for a few seconds, since the remote start takes a moment.
# Returns 0 when none is found.
proc remote_tool_pid {host command} {
    set pattern "*?:?? [glob_literal $command]*"
    for {set try 0} {$try < 20} {incr try} {
        foreach line [split [process_listing $host] "\n"] {
            if {[string match $pattern $line]} {
                set pid [lindex [regexp -all -inline {\S+} $line] 0]
                if {[string is integer -strict $pid]} {
                    return $pid
                }
            }
        }
        after 100
    }
    return 0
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
# localhost: this host). Returns 1, or 0 when a tool could not be started
# (the others are started all the same).
proc start_tools {{host ""}} {
    global session protocols start_playing VERSION
    if {$session(loaded) ne "1"} {
        return 0
    }
    set remote $host
    if {$remote eq "localhost"} {
        set remote ""
    }
    set error 0
    set started 0
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        set chosen media_list,$i,start_it
        if {[info exists session($chosen)] && $session($chosen) ne "1"} {
            set session(media_list,$i,media_pid) 0
            unset session($chosen)
            continue
        }
        catch {unset session($chosen)}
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
        if {$remote ne ""} {
            set pid [remote_tool_pid $remote [join [lrange $line 2 end] " "]]
        }
        set session(media_list,$i,media_pid) $pid
        incr started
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
        return
    }
    set session(tools_started) ""
    if {$ask eq "1"} {
        AlertBox "\n $VERSION: \n\n Sorry, couldn't find the session-tools, \n they were probably closed already. \n" \
            "" "" "$VERSION (Close Session Tools)" " OK "
    }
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
            -variable session(media_list,$i,start_it)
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

proc tools_ok {} {
    global hostname
    if {[start_tools $hostname]} {
        close_tools_win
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
    set w .starttools
    if {[winfo exists $w]} {
        catch {grab release $w}
        destroy $w
    }
}
