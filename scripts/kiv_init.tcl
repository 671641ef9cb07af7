# kiv_init.tcl -- start-up: global defaults, the command line and the init
# file. The command files (macros) run in cmdfile.tcl, loaded before this.

# ---------------------------------------------------------------------------
# Global defaults

proc InitGlobals {} {
    global init READ_ONLY protocols index_values leds colors env
    global auto_blank_skip_time session_file idx_add_mode idx_delete_mode index_level
    global max_indices add_to_list index_list new_index_list nb_of_indices where2start
    global init_file cmd_file cmd_fd cmd_start_time sched wait_mode start_playing

    # Start values of the session options; set_init keeps the user's choices.
    set init(loop_mode) 0
    set init(rec_enabled) 1
    set init(start_recording) 0
    set init(ff_rew_factor) 25
    set init(indicate) 0
    set init(auto_start) 0
    set init(rec_timeout) 30

    # The free-space guard of recordings: warn when less than
    # disk(warn_minutes) of recording remain at the current data rate, and
    # stop before fewer than disk(reserve_mib) MiB remain free.
    global disk
    set disk(warn_minutes) 10
    set disk(reserve_mib) 16

    # A recording medium that hears nothing for quality(silence_secs)
    # seconds is flagged (0: never).
    global quality
    set quality(silence_secs) 10

    set READ_ONLY " (session is read-only)"
    array set protocols {0 none 1 rtp 2 vat}
    array set index_values {NEW_TS 1 NEW_SP 2 NEW_FMT 4 USER1 8 USER2 16 USER3 32 USER4 64 USER5 128}
    for {set i 1} {$i <= 10} {incr i} {
        set leds($i) 0
    }
    array set colors {
        led,play limegreen led,rec red led,hidden grey85 led,normal black
        skip_back,normal black skip_back,active yellow skip_back,blink grey
        rew,normal black rew,active blue rew,blink grey40
        rec,normal black rec,active red rec,blink black rec,disabled grey40
        stop,normal black stop,active black stop,blink black
        play,normal black play,active limegreen play,blink grey40
    }
    foreach state {normal active blink} {
        set colors(ff,$state) $colors(rew,$state)
        set colors(skip_forw,$state) $colors(skip_back,$state)
    }

    set auto_blank_skip_time 0
    set session_file ""
    set idx_add_mode list_and_file
    set idx_delete_mode list_and_file
    set index_level 1
    set max_indices 100
    set add_to_list 1
    set index_list(0) {}
    set new_index_list {}
    set nb_of_indices(0) 0
    set where2start 1

    if {[info exists env(HOME)] && $env(HOME) ne ""} {
        set init_file [file join $env(HOME) .kiv.tcl]
        set cmd_file [file join $env(HOME) .kiv.cmd]
    } else {
        set init_file ~/.kiv.tcl
        set cmd_file ~/.kiv.cmd
    }
    set cmd_fd 0
    set cmd_start_time ""
    set sched(sec) 0
    set sched(min) 0
    set sched(hour) 0
    set wait_mode 0
    set start_playing ""

    clear_media
    clear_session
    clear_tmp_session
}

# Copies the user's option choices from the session back into `init`, so
# that they survive closing and loading sessions.
proc set_init {} {
    global init session
    foreach key {loop_mode start_recording rec_enabled ff_rew_factor indicate auto_start rec_timeout} {
        if {[info exists session($key)]} {
            set init($key) $session($key)
        }
    }
}

# `name` with the extension `ext` appended unless it already ends so.
proc check_file_ext {name {ext .kiv}} {
    if {$name eq "" || [string match *$ext $name]} {
        return $name
    }
    return $name$ext
}

# ---------------------------------------------------------------------------
# Command line and init file

# Ends the program after a command-line error (status 1).
proc cmd_line_error {text} {
    global VERSION
    puts "$VERSION error:"
    puts $text
    flush stdout
    exit 1
}

# Reads the options that the program leaves to the scripts (-c, -h, -i,
# -s, -v and a bare session file), loads the session, sources the init file
# and starts the command file.
proc parse_cmd_line {} {
    global argc argv VERSION session_file init_file cmd_file errorInfo
    set kept {}
    set session_given 0
    for {set i 1} {$i < $argc} {incr i} {
        set arg [lindex $argv $i]
        set word [string tolower $arg]
        if {[string match -c* $word] && ![string match -co* $word]} {
            incr i
            set cmd_file [lindex $argv $i]
            if {![file exists $cmd_file]} {
                cmd_line_error "  cmd file \"$cmd_file\" not found.\n"
            }
        } elseif {[string match -h* $word]} {
            usage
            exit 1
        } elseif {$word eq "-i"} {
            incr i
            set init_file [lindex $argv $i]
            if {![file exists $init_file]} {
                cmd_line_error "  init file \"$init_file\" not found.\n"
            }
        } elseif {$word eq "-s"} {
            incr i
            set session_file [check_file_ext [lindex $argv $i]]
            set session_given 1
            if {![file exists $session_file]} {
                cmd_line_error "  session file \"$session_file\" not found.\n"
            }
        } elseif {$word eq "-v"} {
            puts "\n$VERSION\n"
            flush stdout
            exit 0
        } else {
            lappend kept $arg
        }
    }
    if {[llength $kept] == 1 && !$session_given && [string index [lindex $kept 0] 0] ne "-"} {
        set session_file [check_file_ext [lindex $kept 0]]
        set kept {}
        if {![file exists $session_file]} {
            cmd_line_error "  session file \"$session_file\" not found.\n"
        }
    }
    if {[llength $kept] > 0} {
        puts "$VERSION error:"
        puts "  invalid argument(s): \"$argv\"\n"
        flush stdout
        usage
        exit 1
    }

    # A failure here is reported once the event loop runs; start-up goes on.
    if {$session_file ne ""} {
        set failed [catch {macro_call load_session $session_file} msg]
    } else {
        set failed [catch {macro_call update_main_win} msg]
    }
    if {$failed} {
        report_later $msg $errorInfo
    }

    if {[file exists $init_file]} {
        puts $init_file
        if {[catch {uplevel #0 [list source $init_file]} error_msg]} {
            puts "$VERSION error:"
            puts "  error loading init file: \"$init_file\"."
            puts "  \n$error_msg\n\nstack trace:\n$errorInfo\n"
            flush stdout
            exit 1
        }
    }
    if {[file exists $cmd_file] && [catch {read_cmd_file $cmd_file} msg]} {
        report_later $msg $errorInfo
    }
}

# Hands the error `msg` with its stack trace `trace` to tkerror once the
# event loop runs.
proc report_later {msg trace} {
    after idle [list report_error $msg $trace]
}

proc report_error {msg trace} {
    global errorInfo
    set errorInfo $trace
    tkerror $msg
}

# ---------------------------------------------------------------------------
# Start-up

global VERSION session_file init_file cmd_file
InitGlobals
InitFonts
InitAlertBox
InitMainWindow
