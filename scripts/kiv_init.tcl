# kiv_init.tcl -- start-up: global defaults, the command line, the init file
# and the command files (macros).
#
# A command file is a plain text script of recorder commands, one per line.
# It runs one line per timer callback, so that the window stays responsive;
# `wait` and `at` let it wait for a while or until a date and time. The
# lines are only ever split into words and dispatched through a fixed table:
# no text of the file is evaluated.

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
# Helpers of the command files

# Calls procedure `name` of the main window or the session actions with
# `args`; when it is not there, says so on standard error and returns "".
proc macro_call {name args} {
    if {[info commands ::$name] eq ""} {
        puts stderr "kiv: $name is not available"
        return ""
    }
    return [uplevel #0 [list $name {*}$args]]
}

# The clock of the command files, in milliseconds.
proc macro_clock_ms {} {
    return [clock milliseconds]
}

# Shows `text` in the message line; with `ms` above 0 it is cleared again
# that many milliseconds later (unless a newer message came meanwhile).
proc macro_msg {text {ms 0}} {
    global sched
    if {[info exists sched(clear)]} {
        after cancel $sched(clear)
        unset sched(clear)
    }
    if {[info commands ::print_msg] eq ""} {
        return
    }
    print_msg $text
    if {$ms > 0} {
        set sched(clear) [after $ms [list macro_msg ""]]
    }
}

# Sets the Macro menu: while a macro runs "Run Macro Cmd File" is disabled
# and "Stop Macro Execution" enabled, else the other way round.
proc macro_menu_state {running} {
    if {![winfo exists .kiv.top.macro] || [catch {.kiv.top.macro cget -menu} menu]
            || $menu eq "" || ![winfo exists $menu]} {
        return
    }
    catch {$menu entryconfigure 0 -state [expr {$running ? "disabled" : "normal"}]}
    catch {$menu entryconfigure 1 -state [expr {$running ? "normal" : "disabled"}]}
}

# Ends the macro identified by `time` that reads `chan`: the macro is no
# longer running and its file is closed. A channel is closed only while no
# other macro owns it (a new macro may have got the same channel name).
proc macro_end {time chan} {
    global cmd_start_time cmd_fd
    if {$time eq $cmd_start_time} {
        set cmd_start_time ""
        macro_menu_state 0
    }
    if {$chan eq $cmd_fd && $cmd_start_time eq ""} {
        catch {close $chan}
        set cmd_fd 0
    }
}

# A new identity for a starting macro: its start time ("%D-%T") with a
# count, so that two macros started within the same second differ.
proc macro_identity {} {
    global sched
    if {![info exists sched(count)]} {
        set sched(count) 0
    }
    incr sched(count)
    return "[clock format [expr {[macro_clock_ms] / 1000}] -format %D-%T].$sched(count)"
}

# Reads a time of the form seconds, minutes:seconds or
# hours:minutes:seconds; seconds and minutes of 60 and more carry over.
# Returns {hours minutes seconds}, or "" when the text is no such time.
proc macro_parse_time {text} {
    set fields [split $text :]
    if {[llength $fields] < 1 || [llength $fields] > 3} {
        return ""
    }
    set values {}
    foreach field $fields {
        if {![regexp {^[0-9]{1,9}$} $field]} {
            return ""
        }
        lappend values [scan $field %d]
    }
    while {[llength $values] < 3} {
        set values [linsert $values 0 0]
    }
    lassign $values hours minutes seconds
    incr minutes [expr {$seconds / 60}]
    set seconds [expr {$seconds % 60}]
    incr hours [expr {$minutes / 60}]
    set minutes [expr {$minutes % 60}]
    return [list $hours $minutes $seconds]
}

# Splits `text` at `sep` into exactly three decimal numbers; "" otherwise.
proc macro_three_numbers {text sep} {
    set fields [split $text $sep]
    if {[llength $fields] != 3} {
        return ""
    }
    set values {}
    foreach field $fields {
        if {![regexp {^[0-9]{1,4}$} $field]} {
            return ""
        }
        lappend values [scan $field %d]
    }
    return $values
}

proc macro_is_count {text} {
    return [regexp {^[0-9]{1,9}$} $text]
}

# Length of month `month` (1..12) of `year` (four digits), leap years included.
proc macro_month_length {month year} {
    set lengths {31 28 31 30 31 30 31 31 30 31 30 31}
    set days [lindex $lengths [expr {$month - 1}]]
    if {$month == 2 && (($year % 4 == 0 && $year % 100 != 0) || $year % 400 == 0)} {
        set days 29
    }
    return $days
}

# Value of the position slider of the main window in seconds (0 without it).
proc macro_slider {} {
    if {[winfo exists .kiv.position.slider] && ![catch {.kiv.position.slider get} value]} {
        return $value
    }
    return 0
}

# ---------------------------------------------------------------------------
# Running command files

# Starts the command file `file` as the running macro.
proc read_cmd_file {file} {
    global cmd_file cmd_fd cmd_start_time sched wait_mode
    # A macro still running ends here; its pending step notices it.
    if {$cmd_fd ne "0"} {
        catch {close $cmd_fd}
        set cmd_fd 0
    }
    set cmd_start_time ""
    macro_menu_state 0
    set cmd_file $file
    if {![file exists $file]} {
        macro_msg "$cmd_file not found." 5000
        return
    }
    kiv_ctrl set_ttl_warning 0
    if {[catch {open $file r} chan]} {
        macro_msg "$cmd_file not readable." 5000
        kiv_ctrl set_ttl_warning 1
        return
    }
    set cmd_fd $chan
    set cmd_start_time [macro_identity]
    foreach key {sec min hour day month year} {
        set sched($key) 0
    }
    set sched(target) ""
    macro_menu_state 1
    set wait_mode 0
    read_next_cmd $cmd_start_time $cmd_fd
    # Only the first line may ask for the TTL confirmation of play.
    kiv_ctrl set_ttl_warning 1
}

# One step of the macro `time` reading `chan`: the countdown of a wait, or
# the next line.
proc read_next_cmd {time chan} {
    global cmd_start_time cmd_fd cmd_file wait_mode sched
    if {$chan eq "0" || $chan eq ""} {
        return
    }
    if {$time ne $cmd_start_time} {
        # Stopped, interrupted or replaced by another macro.
        macro_end $time $chan
        return
    }
    if {$wait_mode == 1} {
        if {$sched(day) > 0 || $sched(hour) > 0 || $sched(min) > 0 || $sched(sec) > 0} {
            macro_msg [format "%s: next cmd in %02d:%02d:%02d" [file tail $cmd_file] \
                $sched(hour) $sched(min) $sched(sec)]
            macro_count_down
            # Each tick is due one second after the previous one, however
            # long the steps take, so that a long wait does not drift.
            incr sched(due) 1000
            set delay [expr {max(0, $sched(due) - [macro_clock_ms])}]
            after $delay [list read_next_cmd $time $chan]
            return
        }
    } elseif {[info exists sched(target)] && $sched(target) ne ""} {
        set left [expr {$sched(target) - [macro_clock_ms]}]
        if {$left > 0} {
            macro_set_left $left
            # At most one day at a time: the rest is measured again then.
            after [expr {min($left, 86400000)}] [list read_next_cmd $time $chan]
            return
        }
        set sched(target) ""
        macro_set_left 0
    }
    set wait_mode 0

    if {[catch {get_next_line $chan} line]} {
        set line ""
    }
    if {$line eq ""} {
        macro_end $time $chan
        if {[file tail $cmd_file] eq ".kiv.cmd"} {
            macro_msg ""
        } else {
            macro_msg "macro \"[file tail $cmd_file]\" done." 5000
        }
        return
    }
    if {[exec_cmd_line $time $chan $line] eq "next"} {
        after 1 [list read_next_cmd $time $chan]
    }
}

# Counts the relative wait down by one second.
proc macro_count_down {} {
    global sched
    if {$sched(sec) > 0} {
        incr sched(sec) -1
    } elseif {$sched(min) > 0} {
        incr sched(min) -1
        set sched(sec) 59
    } elseif {$sched(hour) > 0} {
        incr sched(hour) -1
        set sched(min) 59
        set sched(sec) 59
    } elseif {$sched(day) > 0} {
        incr sched(day) -1
        set sched(hour) 23
        set sched(min) 59
        set sched(sec) 59
    }
}

# Keeps the time left of an absolute wait in the sched fields.
proc macro_set_left {ms} {
    global sched
    set secs [expr {($ms + 999) / 1000}]
    set sched(day) [expr {$secs / 86400}]
    set sched(hour) [expr {$secs / 3600 % 24}]
    set sched(min) [expr {$secs / 60 % 60}]
    set sched(sec) [expr {$secs % 60}]
    set sched(month) 0
    set sched(year) 0
}

# Executes one line of the macro. Returns "next" when the next line is to
# follow, "stop" when the command ended the macro or scheduled the next
# step itself.
proc exec_cmd_line {time chan line} {
    global cmd_file
    set words [split $line " "]
    set command [string tolower [lindex $words 0]]
    set params [lrange $words 1 end]
    macro_msg "[file tail $cmd_file]: $line"

    set handlers {
        load unload start_tools stop_tools play rec stop goto idx_media auto_blank
        speed blink loop auto_start rec_enabled start_rec rec_timeout ff_rew_factor
        ff rew mute wait at quit
    }
    if {[lsearch -exact $handlers $command] < 0} {
        return [macro_error $time $chan $line]
    }
    if {[catch {macro_cmd_$command $time $chan $line $params} result]} {
        # A failing procedure behind the command: logged and shown like
        # any script error; the macro goes on with its next line.
        global errorInfo
        report_later $result $errorInfo
        return next
    }
    return $result
}

# A line that cannot be executed: Ignore goes on with the next line, Cancel
# ends the macro.
proc macro_error {time chan line} {
    global cmd_file
    if {[cmd_error $cmd_file $line]} {
        macro_end $time $chan
        return stop
    }
    return next
}

# Asks whether to ignore the faulty line `line` of macro file `file` (0) or
# to cancel the macro (1).
proc cmd_error {file line} {
    global VERSION cmd_start_time
    set text "\n $VERSION error: \n\n Macro file \"$file\": \n"
    append text " Unknown kiv macro command or syntax error in: \n \"$line\" \n\n"
    append text " Ignore the command and continue with the macro, \n"
    append text " or cancel the macro execution? \n"
    if {[AlertBox $text "" "" "$VERSION (Macro)" Ignore Cancel] == 0} {
        return 0
    }
    set cmd_start_time ""
    macro_msg "macro canceled." 5000
    macro_menu_state 0
    return 1
}

# Called first by every action of the main window: while a macro runs, asks
# whether to interrupt it. Returns 0 when the action may proceed, 1 when it
# is dropped (the macro continues).
proc check_macro {} {
    global VERSION cmd_start_time cmd_file
    if {$cmd_start_time eq ""} {
        return 0
    }
    set text "\n $VERSION Warning: \n\n The macro \"$cmd_file\" is running. \n\n"
    append text " Interrupt the macro execution and run your command, \n"
    append text " or continue with the macro? \n"
    if {[AlertBox $text "" "" "$VERSION (Macro)" Interrupt Continue] != 0} {
        return 1
    }
    set cmd_start_time ""
    macro_msg "macro interrupted." 5000
    macro_menu_state 0
    return 0
}

# ---------------------------------------------------------------------------
# The commands of the command files. Each takes the macro's identity, its
# channel, the line and the line's parameters, and returns "next" or "stop"
# as exec_cmd_line does.

proc macro_cmd_load {time chan line params} {
    global session cmd_file
    set file [lindex $params 0]
    macro_call load_session $file
    if {![info exists session(loaded)] || $session(loaded) ne "1"} {
        macro_end $time $chan
        macro_msg "[file tail $cmd_file]: could not load session \"$file\"" 5000
        return stop
    }
    return next
}

proc macro_cmd_unload {time chan line params} {
    global session
    if {$session(auto_start) eq "1" && $session(tools_started) ne ""} {
        macro_call stop_tools
    }
    macro_call close_session
    return next
}

proc macro_cmd_start_tools {time chan line params} {
    macro_call start_tools {*}[lrange $params 0 0]
    return next
}

proc macro_cmd_stop_tools {time chan line params} {
    macro_call stop_tools
    return next
}

# Starts the tools first when they are to be started automatically, then
# plays (once: a second play would stop and restart the playback).
proc macro_cmd_play {time chan line params} {
    global session start_playing
    # Play ends a running recording: the panel is unlocked.
    if {$session(state) eq "recording" && [info commands recording_lock] ne ""} {
        recording_lock normal
    }
    if {$session(auto_start) eq "1" && $session(tools_started) eq ""} {
        set start_playing ""
        macro_call start_tools
    }
    set session(state) [kiv_ctrl play]
    return next
}

# A recording started by a macro locks the panel as the Record button does.
proc macro_cmd_rec {time chan line params} {
    global session
    if {[llength $params] > 0} {
        set session(state) [kiv_ctrl rec [join $params " "]]
    } else {
        set session(state) [kiv_ctrl rec]
    }
    if {$session(state) eq "recording" && [info commands recording_lock] ne ""} {
        recording_lock disabled
    }
    return next
}

# Stopping a recording unlocks the panel again.
proc macro_cmd_stop {time chan line params} {
    global session
    if {$session(state) eq "recording" && [info commands recording_lock] ne ""} {
        recording_lock normal
    }
    set session(state) [kiv_ctrl stop]
    return next
}

proc macro_cmd_goto {time chan line params} {
    global session index_values cmd_file
    set where [lindex $params 0]
    # A recording is not moved (the engine ignores every goto meanwhile).
    if {$session(state) eq "recording"} {
        return next
    }
    switch -exact -- $where {
        end - start {
            kiv_ctrl goto $where
        }
        next_index - prev_index {
            set level [expr {[llength $params] > 1 ? [lindex $params 1] : 1}]
            if {![info exists index_values(USER$level)]} {
                return [macro_error $time $chan $line]
            }
            kiv_ctrl goto $where $session(index_media) $index_values(USER$level)
        }
        next_blank - prev_blank {
            if {[llength $params] != 2 || ![macro_is_count [lindex $params 1]]} {
                return [macro_error $time $chan $line]
            }
            kiv_ctrl goto $where $session(index_media) [scan [lindex $params 1] %d]
        }
        default {
            set hms [macro_parse_time $where]
            if {$hms eq "" || [llength $params] != 1} {
                return [macro_error $time $chan $line]
            }
            lassign $hms hours minutes seconds
            macro_msg [format "%s: goto %02d:%02d:%02d" [file tail $cmd_file] $hours $minutes $seconds]
            kiv_ctrl goto ts [expr {$hours * 3600 + $minutes * 60 + $seconds}]
        }
    }
    return next
}

# The index medium: a medium of the session, or 0 for none. The labels
# show it, and automatic blank skipping follows it to the new medium.
proc macro_cmd_idx_media {time chan line params} {
    global session auto_blank_skip_time
    if {[llength $params] != 1 || ![macro_is_count [lindex $params 0]]} {
        return [macro_error $time $chan $line]
    }
    set number [scan [lindex $params 0] %d]
    set count $session(nb_of_media)
    if {![string is integer -strict $count] || $number > $count} {
        return [macro_error $time $chan $line]
    }
    set session(index_media) $number
    macro_call switch_media $number
    if {$session(loaded) eq "1" && [info exists auto_blank_skip_time] &&
            [string is integer -strict $auto_blank_skip_time] && $auto_blank_skip_time > 0} {
        kiv_ctrl set_auto_blank_skip $number $auto_blank_skip_time
    }
    return next
}

# Automatic blank skipping with a gap in ms; kept in auto_blank_skip_time
# so that a later reopening of the session keeps it, and shown as the
# index mode.
proc macro_cmd_auto_blank {time chan line params} {
    global session auto_blank_skip_time blank_skip_time
    if {[llength $params] != 1 || ![macro_is_count [lindex $params 0]]} {
        return [macro_error $time $chan $line]
    }
    set gap [scan [lindex $params 0] %d]
    kiv_ctrl set_auto_blank_skip $session(index_media) $gap
    set auto_blank_skip_time $gap
    set blank_skip_time $gap
    if {$gap > 0 && [info commands show_blank_skip] ne ""} {
        show_blank_skip "auto blank skip [macro_gap_text $gap] gaps"
    } elseif {$gap == 0 && [info commands show_goto_start_end] ne ""} {
        show_goto_start_end
    }
    return next
}

# A gap in ms as the index-mode menu names it ("2 sec", "1 min"), or in ms.
proc macro_gap_text {gap} {
    if {$gap % 60000 == 0} {
        return "[expr {$gap / 60000}] min"
    }
    if {$gap % 1000 == 0} {
        return "[expr {$gap / 1000}] sec"
    }
    return "$gap ms"
}

proc macro_cmd_speed {time chan line params} {
    global session
    switch -exact -- [lindex $params 0] {
        normal { set session(speed) 1 }
        double { set session(speed) 2 }
        half { set session(speed) 0.5 }
        default {
            if {[macro_error $time $chan $line] eq "stop"} {
                return stop
            }
        }
    }
    kiv_ctrl speed $session(speed)
    return next
}

# The on/off commands that set one session option.
proc macro_on_off {time chan line params key} {
    global session
    switch -exact -- [lindex $params 0] {
        on { set session($key) 1 }
        off { set session($key) 0 }
        default { return [macro_error $time $chan $line] }
    }
    return next
}

proc macro_cmd_blink {time chan line params} {
    global session
    set result [macro_on_off $time $chan $line $params blink_mode]
    if {[lindex $params 0] eq "on" && $session(start_blinking) ne ""} {
        # The blinking that press_button stored while blinking was off.
        uplevel #0 $session(start_blinking)
    }
    return $result
}

proc macro_cmd_loop {time chan line params} {
    return [macro_on_off $time $chan $line $params loop_mode]
}

proc macro_cmd_auto_start {time chan line params} {
    return [macro_on_off $time $chan $line $params auto_start]
}

proc macro_cmd_rec_enabled {time chan line params} {
    switch -exact -- [lindex $params 0] {
        on {
            macro_call enable_recording
            macro_call update_main_win
        }
        off {
            macro_call disable_recording
            macro_call update_main_win
        }
    }
    return next
}

proc macro_cmd_start_rec {time chan line params} {
    global session
    switch -exact -- [lindex $params 0] {
        on_signal { set session(start_recording) 0 }
        no_signal { set session(start_recording) 1 }
        default { return [macro_error $time $chan $line] }
    }
    return next
}

proc macro_cmd_rec_timeout {time chan line params} {
    global session
    if {[llength $params] != 1 || ![macro_is_count [lindex $params 0]]} {
        return [macro_error $time $chan $line]
    }
    set session(rec_timeout) [scan [lindex $params 0] %d]
    kiv_ctrl set_rec_timeout $session(rec_timeout)
    return next
}

proc macro_cmd_ff_rew_factor {time chan line params} {
    global session
    if {[llength $params] != 1 || ![macro_is_count [lindex $params 0]]} {
        return [macro_error $time $chan $line]
    }
    set session(ff_rew_factor) [scan [lindex $params 0] %d]
    kiv_ctrl set_ff_rew_factor $session(ff_rew_factor)
    return next
}

# ff and rew jump by the given seconds (default: the ff/rew factor).
proc macro_jump {time chan line params direction} {
    global session
    if {[llength $params] == 0} {
        set seconds $session(ff_rew_factor)
    } elseif {[llength $params] == 1 && [macro_is_count [lindex $params 0]]} {
        set seconds [scan [lindex $params 0] %d]
    } else {
        return [macro_error $time $chan $line]
    }
    kiv_ctrl goto ts [expr {[macro_slider] + $direction * $seconds}]
    return next
}

proc macro_cmd_ff {time chan line params} {
    return [macro_jump $time $chan $line $params 1]
}

proc macro_cmd_rew {time chan line params} {
    return [macro_jump $time $chan $line $params -1]
}

proc macro_cmd_mute {time chan line params} {
    foreach number $params {
        if {![macro_is_count $number]} {
            return [macro_error $time $chan $line]
        }
    }
    macro_call mute_media $params
    return next
}

# wait time: counts down (shown every second), then the next line.
proc macro_cmd_wait {time chan line params} {
    global sched wait_mode cmd_file
    set hms [macro_parse_time [lindex $params 0]]
    if {[llength $params] != 1 || $hms eq ""} {
        return [macro_error $time $chan $line]
    }
    foreach key {sec min hour day month year} {
        set sched($key) 0
    }
    lassign $hms sched(hour) sched(min) sched(sec)
    set sched(target) ""
    set sched(due) [macro_clock_ms]
    set wait_mode 1
    macro_msg [format "%s: next cmd in %02d:%02d:%02d" [file tail $cmd_file] \
        $sched(hour) $sched(min) $sched(sec)]
    after 0 [list read_next_cmd $time $chan]
    return stop
}

# at hours:minutes:seconds [month/day/year]: waits until that local date and
# time (today without a date). The wait is the exact difference of the two
# calendar times, leap days and daylight saving changes included.
proc macro_cmd_at {time chan line params} {
    global sched wait_mode cmd_file
    set now [macro_clock_ms]
    set nowSecs [expr {$now / 1000}]
    lassign [clock format $nowSecs -format "%m %d %Y %y"] month day year shortYear
    set month [scan $month %d]
    set day [scan $day %d]
    set year [scan $year %d]
    set shownYear [scan $shortYear %d]

    set hms [macro_three_numbers [lindex $params 0] :]
    if {[llength $params] < 1 || [llength $params] > 2 || $hms eq ""} {
        return [macro_skip_line $time $chan $line]
    }
    lassign $hms hour minute second
    if {[llength $params] == 2} {
        set date [macro_three_numbers [lindex $params 1] /]
        if {$date eq ""} {
            return [macro_skip_line $time $chan $line]
        }
        lassign $date month day shownYear
        # Two-digit years are years of this century.
        set year [expr {$shownYear < 100 ? 2000 + $shownYear : $shownYear}]
    }
    if {$second >= 60 || $minute >= 60 || $hour >= 24 || $month < 1 || $month > 12
            || $day < 1 || $day > [macro_month_length $month $year]} {
        return [macro_skip_line $time $chan $line]
    }
    set stamp [format "%04d-%02d-%02d %02d:%02d:%02d" $year $month $day $hour $minute $second]
    if {[catch {clock scan $stamp -format "%Y-%m-%d %H:%M:%S"} target]} {
        return [macro_skip_line $time $chan $line]
    }
    if {$target < $nowSecs} {
        macro_end $time $chan
        macro_msg "[file tail $cmd_file]: sorry, too late for \"at [join $params " "]\"."
        return stop
    }
    macro_msg "[file tail $cmd_file]: next cmd at [format "%02d:%02d:%02d %02d/%02d/%02d" \
        $hour $minute $second $month $day $shownYear]"
    set sched(target) [expr {$target * 1000}]
    macro_set_left [expr {$sched(target) - $now}]
    set wait_mode 0
    after 0 [list read_next_cmd $time $chan]
    return stop
}

# A faulty at line: a command error; when ignored the line is skipped.
proc macro_skip_line {time chan line} {
    global sched
    set result [macro_error $time $chan $line]
    if {$result eq "next"} {
        foreach key {sec min hour day month year} {
            set sched($key) 0
        }
        set sched(target) ""
    }
    return $result
}

proc macro_cmd_quit {time chan line params} {
    macro_end $time $chan
    macro_call quit_kiv
    return stop
}

# ---------------------------------------------------------------------------
# Start-up

global VERSION session_file init_file cmd_file
InitGlobals
InitFonts
InitAlertBox
InitMainWindow
