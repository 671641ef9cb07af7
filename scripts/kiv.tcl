# kiv.tcl -- the main window: menus, media list, LEDs, time display, message
# line, transport panel, index modes and position slider, and the session
# actions behind them.
#
# The window is built once by InitMainWindow and afterwards only
# reconfigured. Every action reaches the engine through kiv_ctrl.

# Stands in for the engine's kiv_ctrl command until the session controller
# replaces it; prints its arguments and answers as an idle session would.
proc kiv_ctrl {{a1 ""} {a2 ""} {a3 ""} {a4 ""} {a5 ""} {a6 ""} {a7 ""}} {
    puts [string trimright "kiv_ctrl $a1 $a2 $a3 $a4 $a5 $a6 $a7"]
    switch -- $a1 {
        read - is_writable - set_rec_enabled { return 1 }
        delete - set_rec_disabled { return 0 }
        play { return playing }
        stop { return idle }
        rec { return recording }
        ff { return forwarding }
        rew { return rewinding }
        default { return "" }
    }
}

# Widget paths other scripts and the engine rely on.
set kiv_menu(session) .kiv.top.session.menu
set kiv_menu(options) .kiv.top.options.menu
set kiv_menu(speed) .kiv.top.speed.menu
set kiv_menu(record) .kiv.top.record.menu
set kiv_menu(tools) .kiv.top.tools.menu
set kiv_menu(macro) .kiv.top.macro.menu
set kiv_menu(help) .kiv.top.help.menu
set kiv_menu(formats) .kiv.top.session.menu.formats
set kiv_menu(idxmode) .kiv.middle.right.index_ctrl.mode.menu
set kiv_menu(idxmedia) .kiv.middle.right.index_ctrl.media.menu

# =========================================================================
# Fonts and bitmaps
# =========================================================================

proc InitFonts {} {
    global font
    set font(read_only) "-*-Helvetica-Bold-R-Normal--*-100-75-75-*-*-*-*"
    set font(slider) "-*-Helvetica-Bold-R-Normal--*-100-75-75-*-*-*-*"
    set font(credit) "-*-Helvetica-Bold-R-Normal--*-100-75-75-*-*-*-*"
    set font(default) "-*-Helvetica-Bold-R-Normal--*-120-75-75-*-*-*-*"
    set font(hint) "-*-Helvetica-Medium-O-Normal--*-120-75-75-*-*-*-*"
    set font(kiv_title) "-*-Helvetica-Medium-R-Normal--*-180-75-75-*-*-*-*"
    set font(window_title) "-*-Helvetica-Bold-R-Normal--*-140-75-75-*-*-*-*"
}

# Sets bmp(<icon>) for every icon: the built-in bitmap bmp_<icon>, or, when
# `interactive` is 1, the bitmap file ../xbmp/<icon>.xbm.
proc SetXbm {} {
    global bmp interactive
    set names {led goto_start rew rec stop play ff goto_end}
    foreach dir {next prev} {
        foreach kind {index_1 index_2 index_3 index_4 index_5 speaker ts time blank} {
            lappend names ${dir}_$kind
        }
    }
    set from_files [expr {[info exists interactive] && $interactive eq "1"}]
    foreach name $names {
        if {$from_files} {
            set bmp($name) @[file join .. xbmp $name.xbm]
        } else {
            set bmp($name) bmp_$name
        }
    }
}

# colors(key), or `default` while the global defaults are not set.
proc kiv_color {key {default black}} {
    global colors
    if {[info exists colors($key)]} {
        return $colors($key)
    }
    return $default
}

# =========================================================================
# Building the main window
# =========================================================================

proc InitMainWindow {} {
    global VERSION font
    SetXbm
    wm title . $VERSION
    wm iconname . kiv
    wm minsize . 640 380
    wm geometry . 640x380
    wm protocol . WM_DELETE_WINDOW [list user_action quit_kiv]

    label .title -text $VERSION -font $font(kiv_title)
    pack .title -side top -fill x
    frame .kiv
    pack .kiv -side top -fill both -expand 1

    main_win_menus
    frame .kiv.middle
    pack .kiv.middle -side top -fill both -expand 1
    main_win_session_area
    main_win_clock_area
    main_win_transport
    main_win_index_area
    main_win_position
    message .kiv.bottom -font $font(credit) -aspect 5000 -justify center \
        -text "$VERSION -- records and plays back MBone sessions"
    pack .kiv.bottom -side bottom -fill x

    main_win_keys
    show_goto_start_end
    .kiv.middle.right.index_ctrl.mode_label configure -text "goto start/end"
    main_win_controls disabled disabled
    set_rec_button 0
}

# The menu bar with its seven menus; entry indexes are fixed (see
# update_main_win, rec and stop).
proc main_win_menus {} {
    global font kiv_menu
    frame .kiv.top -relief raised -borderwidth 1
    pack .kiv.top -side top -fill x
    foreach {name label side} {
        session Session left options Options left speed Speed left record Record left
        tools Tools left macro Macro left help Help right
    } {
        menubutton .kiv.top.$name -text $label -menu .kiv.top.$name.menu -font $font(default) -underline 0
        pack .kiv.top.$name -side $side
        menu .kiv.top.$name.menu -tearoff 0 -font $font(default)
    }

    set m $kiv_menu(session)
    $m add command -label "New Session ..." -command [list user_action open_session 1]
    $m add command -label "Open Session ..." -command [list user_action open_session 0]
    $m add command -label "Import SD Session ..." -command [list user_action sd_import_menu]
    $m add separator
    $m add command -label "Save Session" -command [list user_action save_session_menu]
    $m add command -label "Save Session As ..." -command [list user_action save_session_as]
    $m add separator
    $m add command -label "Edit Session ..." -command [list user_action edit_session 0]
    $m add command -label "Close Session" -command [list user_action close_session]
    $m add separator
    $m add command -label "Reread Session" -command [list user_action reread_session]
    $m add command -label "Blank Session" -command [list user_action blank_session]
    $m add separator
    $m add command -label "Quit" -command [list user_action quit_kiv]
    # Other formats come after the fixed entries, so that those keep their
    # indexes: 15 to 17 and the cascade 18 of recording conversions.
    $m add separator
    $m add command -label "Import SDP Session ..." -command [list user_action import_sdp_menu]
    $m add command -label "Export SDP Session ..." -command [list user_action export_sdp_menu]
    $m add command -label "Import Session from SAP ..." -command [list user_action sap_import_menu]
    $m add cascade -label "Recording Formats" -menu $kiv_menu(formats)
    menu $kiv_menu(formats) -tearoff 0 -font $font(default)
    $kiv_menu(formats) add command -label "Export Recording as pcap ..." -command [list user_action export_pcap_menu]
    $kiv_menu(formats) add command -label "Export Medium as rtpdump ..." \
        -command [list user_action export_rtpdump_menu]
    $kiv_menu(formats) add command -label "Import pcap Capture ..." -command [list user_action import_capture_menu]
    $kiv_menu(formats) add command -label "Import rtpdump File ..." -command [list user_action import_rtpdump_menu]

    set m $kiv_menu(options)
    $m add checkbutton -label "Loop Mode" -variable session(loop_mode) -onvalue 1 -offvalue 0 \
        -command [list option_toggle session(loop_mode)]
    $m add checkbutton -label "Blinking buttons" -variable session(blink_mode) -onvalue 1 -offvalue 0 \
        -command [list option_toggle session(blink_mode) blink_mode_changed]
    $m add checkbutton -label "Show Record/Playback LEDs" -variable session(indicate) -onvalue 1 -offvalue 0 \
        -command [list option_toggle session(indicate) update_leds]
    $m add separator
    $m add cascade -label "FF/REW factor ..." -menu $m.ff_rew
    menu $m.ff_rew -tearoff 0 -font $font(default)
    foreach factor {2 5 10 25 50 100} {
        $m.ff_rew add radiobutton -label x$factor -variable menu_choice(ff_rew_factor) -value $factor \
            -command [list radio_chosen ff_rew_factor $factor set_ff_rew_factor]
    }

    $m add separator
    $m add cascade -label "Disk space warning ..." -menu $m.disk_warn
    menu $m.disk_warn -tearoff 0 -font $font(default)
    foreach minutes {2 5 10 30 60} {
        $m.disk_warn add radiobutton -label "$minutes minutes left" -variable disk(warn_minutes) -value $minutes
    }
    $m add cascade -label "Disk space reserve ..." -menu $m.disk_reserve
    menu $m.disk_reserve -tearoff 0 -font $font(default)
    foreach mib {16 64 256 1024} {
        $m.disk_reserve add radiobutton -label "$mib MiB" -variable disk(reserve_mib) -value $mib
    }
    $m add cascade -label "Silence alarm ..." -menu $m.silence
    menu $m.silence -tearoff 0 -font $font(default)
    $m.silence add radiobutton -label "No alarm" -variable quality(silence_secs) -value 0
    foreach secs {5 10 30 60 120} {
        $m.silence add radiobutton -label "$secs secs without data" -variable quality(silence_secs) -value $secs
    }
    $m add separator
    $m add checkbutton -label "Announce replays by SAP" -variable sap_announce_replays -onvalue 1 -offvalue 0 \
        -command sap_announce_toggle

    set m $kiv_menu(speed)
    foreach {label value} {normal 1 double 2 half 0.5} {
        $m add radiobutton -label $label -variable menu_choice(speed) -value $value \
            -command [list radio_chosen speed $value speed]
    }

    set m $kiv_menu(record)
    $m add checkbutton -label "Recording enabled" -variable session(rec_enabled) -onvalue 1 -offvalue 0 \
        -command [list option_toggle session(rec_enabled) rec_enabled_changed]
    $m add checkbutton -label "Recording without signal" -variable session(start_recording) \
        -onvalue 1 -offvalue 0 -command [list option_toggle session(start_recording)]
    $m add cascade -label "Recording timeout ..." -menu $m.timeout
    menu $m.timeout -tearoff 0 -font $font(default)
    $m.timeout add radiobutton -label "No timeout" -variable menu_choice(rec_timeout) -value 0 \
        -command [list radio_chosen rec_timeout 0 set_rec_timeout]
    foreach secs {2 5 10 30 60 120 180 240 300} {
        $m.timeout add radiobutton -label "$secs secs" -variable menu_choice(rec_timeout) -value $secs \
            -command [list radio_chosen rec_timeout $secs set_rec_timeout]
    }
    follow_menu_choices

    set m $kiv_menu(tools)
    $m add command -label "Start Session Tools ..." -command [list user_action start_tools_win]
    $m add command -label "Stop Session Tools ..." -command [list user_action stop_tools 1]
    $m add checkbutton -label "Autostart Session Tools" -variable session(auto_start) -onvalue 1 -offvalue 0 \
        -command [list option_toggle session(auto_start)]
    $m add separator
    $m add command -label "Sources ..." -command [list user_action sources_win]
    $m add command -label "Timeline ..." -command [list user_action timeline_win]

    set m $kiv_menu(macro)
    $m add command -label "Run Macro Cmd File" -command [list user_action run_macro_file]
    $m add command -label "Stop Macro Execution" -command [list user_action stop_macro]

    set m $kiv_menu(help)
    $m add command -label "Help" -command [list user_action show_help]
    $m add separator
    $m add command -label "About MBone Kiv" -command [list user_action show_about]
}

# Session name, media list with mute control, read-only mark and LEDs.
proc main_win_session_area {} {
    global font bmp session
    frame .kiv.middle.left
    pack .kiv.middle.left -side left -fill y -padx 4
    set top .kiv.middle.left.top
    frame $top
    pack $top -side top -fill x

    set name "No session"
    if {[info exists session(name)]} {
        set name $session(name)
    }
    label $top.name -text [center $name 40] -foreground red -font $font(default) -width 28
    pack $top.name -side top -fill x
    bind $top.name <Double-Button-1> [list user_action session_name_clicked]

    frame $top.media_list
    pack $top.media_list -side top -fill x
    set lb $top.media_list.listbox
    listbox $lb -width 25 -height 5 -selectmode extended -font $font(default) \
        -yscrollcommand [list $top.media_list.scrollbar set] -exportselection 0
    scrollbar $top.media_list.scrollbar -command [list $lb yview]
    pack $top.media_list.scrollbar -side right -fill y
    pack $lb -side left -fill both -expand 1
    bind $lb <Double-Button-1> [list user_action media_list_double_click %y]
    bind $lb <ButtonPress-2> [list user_action mute_media_at %y]
    bind $lb <ButtonPress-3> [list $lb selection clear 0 end]

    button $top.mute -text " mute/unmute" -font $font(default) -command [list user_action mute_selected_media]
    pack $top.mute -side top -fill x
    label $top.read_only -text "" -font $font(read_only) -foreground red
    pack $top.read_only -side top -fill x

    frame .kiv.middle.left.bottom
    pack .kiv.middle.left.bottom -side top -fill x -pady 4
    set leds .kiv.middle.left.bottom.leds
    frame $leds
    pack $leds -side top
    label $leds.title -text "" -font $font(read_only)
    grid $leds.title -row 0 -column 0 -columnspan 10 -sticky w
    for {set i 1} {$i <= 10} {incr i} {
        label $leds.led$i -bitmap $bmp(led) -foreground [kiv_color led,hidden grey85] -padx 3
        grid $leds.led$i -row 1 -column [expr {$i - 1}]
    }
}

# The time display and the message line.
proc main_win_clock_area {} {
    global font
    frame .kiv.middle.right
    pack .kiv.middle.right -side left -fill both -expand 1
    frame .kiv.middle.right.top
    pack .kiv.middle.right.top -side top -pady 4
    set canvas [NumDisplay .kiv.middle.right.top 18 5 1]
    pack $canvas
    frame .kiv.middle.right.middle
    pack .kiv.middle.right.middle -side top -fill x
    label .kiv.middle.right.middle.label -text "" -font $font(hint) -width 40
    pack .kiv.middle.right.middle.label -side top -fill x
}

# The seven transport buttons with their hints.
proc main_win_transport {} {
    global bmp
    set f .kiv.middle.right.bottom
    frame $f
    pack $f -side top -pady 2
    foreach {name icon cmd hint} {
        skip_back goto_start {goto_start} "goto start"
        rew rew {ff_rew rew} "rewind"
        rec rec {rec} "record"
        stop stop {stop} "stop"
        play play {play} "play"
        ff ff {ff_rew ff} "forward"
        skip_forw goto_end {goto_end} "goto end"
    } {
        button $f.$name -bitmap $bmp($icon) -command [list user_action {*}$cmd] \
            -foreground [kiv_color $name,normal] -activeforeground [kiv_color $name,normal]
        pack $f.$name -side left -padx 1
        set_hint $f.$name $hint "not available"
        bind $f.$name <Leave> [list print_msg ""]
    }
    $f.rec configure -disabledforeground [kiv_color rec,disabled grey40]
    bind $f.rec <Enter> [list rec_button_hint $f.rec]
}

# The index-mode and index-medium selectors and the index panel toggle.
proc main_win_index_area {} {
    global font kiv_menu
    set f .kiv.middle.right.index_ctrl
    frame $f
    pack $f -side top -fill x -pady 2
    menubutton $f.mode -text "Idxmode:" -menu $kiv_menu(idxmode) -relief raised -font $font(default)
    label $f.mode_label -text "goto start/end" -width 30 -anchor w -font $font(read_only)
    menubutton $f.media -text "Idxmedia:" -menu $kiv_menu(idxmedia) -relief raised -font $font(default)
    label $f.media_label -text "- none -" -width 30 -anchor w -font $font(read_only)
    grid $f.mode $f.mode_label -padx 2 -pady 1 -sticky ew
    grid $f.media $f.media_label -padx 2 -pady 1 -sticky ew
    menu $kiv_menu(idxmedia) -tearoff 0 -font $font(default)
    $kiv_menu(idxmedia) add command -label "- none -" -command [list user_action switch_media 0 "- none -"]
    index_mode_menu $kiv_menu(idxmode)

    frame .kiv.middle.right.main_index_ctrl
    pack .kiv.middle.right.main_index_ctrl -side top -fill x
    button .kiv.middle.right.main_index_ctrl.toggle_button -text "Toggle indexcontrol panel" \
        -font $font(default) -command [list user_action toggle_index_ctrl]
    pack .kiv.middle.right.main_index_ctrl.toggle_button -side top
}

# The index-mode menu: each entry sets what the two skip buttons do.
proc index_mode_menu {m} {
    global font
    menu $m -tearoff 0 -font $font(default)
    $m add command -label "goto start/end" -command [list user_action set_goto_start_end]
    $m add command -label "goto prev/next sync unit" -command [list user_action set_index_mode sync]
    $m add command -label "goto prev/next speaker" -command [list user_action set_index_mode speaker]
    $m add cascade -label "goto prev/next user index ..." -menu $m.user
    $m add cascade -label "skip prev/next secs/mins..." -menu $m.skip
    $m add cascade -label "blank skip to x gap..." -menu $m.blank
    $m add cascade -label "auto blank skip x gaps..." -menu $m.auto_blank

    menu $m.user -tearoff 0 -font $font(default)
    for {set level 1} {$level <= 5} {incr level} {
        $m.user add command -label "level $level" -command [list user_action set_user_index_mode $level]
    }
    menu $m.skip -tearoff 0 -font $font(default)
    foreach {amount unit} {1 sec 5 sec 10 sec 20 sec 30 sec 1 min 5 min 10 min 20 min 30 min} {
        $m.skip add command -label "$amount [unit_word $amount $unit]" \
            -command [list user_action set_skip_time_mode $amount $unit]
    }
    foreach {sub cmd} {blank set_blank_skip_mode auto_blank set_auto_blank_skip_mode} {
        menu $m.$sub -tearoff 0 -font $font(default)
        foreach {amount unit} {1 sec 2 sec 3 sec 4 sec 5 sec 10 sec 20 sec 30 sec 1 min 2 min 3 min 4 min 5 min} {
            $m.$sub add command -label "$amount $unit" -command [list user_action $cmd $amount $unit]
        }
    }
}

# The position slider and the total time.
proc main_win_position {} {
    global font
    frame .kiv.position
    pack .kiv.position -side top -fill x -padx 4
    scale .kiv.position.slider -orient horizontal -label Seconds -length 300 -showvalue 0 \
        -tickinterval 60 -from 0 -to 10 -font $font(slider)
    pack .kiv.position.slider -side left -fill x -expand 1
    bind .kiv.position.slider <ButtonPress> {+slider_pressed}
    bind .kiv.position.slider <ButtonRelease> {+slider_released}

    set t .kiv.position.total_length
    frame $t
    pack $t -side left -padx 6
    label $t.label -text "Total time:" -font $font(slider)
    label $t.value -text "0 ms" -font $font(slider)
    pack $t.label $t.value -side top
    foreach w [list $t.label $t.value] {
        bind $w <Button-1> [list user_action goto_end]
    }
}

# Keys of the main window; entering the window gives it the keyboard focus.
proc main_win_keys {} {
    global kiv_menu
    foreach {key cmd} {
        <Key-q> adios <Control-Key-d> adios
        <Control-Key-i> toggle_index_ctrl <Control-Key-s> start_tools_win
    } {
        bind . $key [list user_action $cmd]
    }
    # Like their menu entries, close, reread and blank do nothing while
    # they are disabled (without a session, or while recording); like their
    # buttons, goto start and end do nothing while recording.
    foreach {key index} {<Control-Key-c> 8 <Control-Key-r> 10 <Control-Key-R> 11} {
        bind . $key [list $kiv_menu(session) invoke $index]
    }
    foreach {key button} {<Key-b> skip_back <Key-e> skip_forw} {
        bind . $key [list key_goto $button]
    }
    # Like their buttons, stop, record and play do nothing while disabled.
    foreach {key button} {<Key-s> stop <Key-r> rec <Key-p> play} {
        bind . $key [list .kiv.middle.right.bottom.$button invoke]
    }
    bind . <Key-l> [list .kiv.top.options.menu invoke 0]
    bind . <Enter> [list focus .]
}

# The b and e keys: goto start or end, unless the skip buttons are locked.
proc key_goto {button} {
    if {[.kiv.middle.right.bottom.$button cget -state] eq "disabled"} {
        return
    }
    user_action [expr {$button eq "skip_back" ? "goto_start" : "goto_end"}]
}

# =========================================================================
# Called by the engine
# =========================================================================
# The engine evaluates these procedures (and SetNumDisplay, num_display.tcl):
#   press_button <name>     after a transport operation succeeded
#                           (play, rec, ff, rew);
#   release_button ""       before every transport operation and on failure;
#   print_msg <text>        for status messages (and, 3000 ms later, with an
#                           empty text to clear them);
#   set_led <i> <state>     for every datagram a medium sends or records;
#   clear_led <i>           to switch an LED off;
#   recording_failed <alert> <line>
#                           when a recording ended on its own (a write
#                           error, a full disk, the free-space guard): the
#                           engine is stopped already;
#   recording_warning <text> when the free space runs short;
#   media_losses <i> <malformed> <cut_short> <overflow>
#                           when medium i lost more datagrams while recording
#                           (at most once a second).
#   media_silence <i> <raised> <secs>
#                           when medium i heard nothing for the silence
#                           alarm's time while recording (1, silent for secs
#                           seconds), and when data came again or the
#                           recording stopped (0).
# A failing evaluation by the engine ends the process, so each of them
# catches its own errors.

proc press_button {{name ""}} {
    if {[catch {press_button_now $name} msg]} {
        puts stderr "press_button: $msg"
    }
    return
}

proc release_button {{name ""}} {
    global session
    if {[catch {release_button_now $name} msg]} {
        puts stderr "release_button: $msg"
    }
    # Without a name the engine says that the running operation is over
    # (the end of the session, an error): playing, forwarding or rewinding
    # have stopped, so Play and the other buttons take presses again. A
    # recording the engine ended (a write error, the session deleted) also
    # unlocks the panel. The answer of a kiv_ctrl call that is still
    # running overrides this.
    if {$name eq "" && [info exists session(state)] &&
            $session(state) in {playing forwarding rewinding recording}} {
        if {$session(state) eq "recording" && [catch {recording_lock normal} msg]} {
            puts stderr "release_button: $msg"
        }
        set session(state) idle
    }
    return
}

proc print_msg {{text ""}} {
    set w .kiv.middle.right.middle.label
    if {[winfo exists $w] && [catch {$w configure -text [center $text 80]} msg]} {
        puts stderr "print_msg: $msg"
    }
    return
}

proc recording_failed {{alert ""} {line ""}} {
    if {[catch {recording_failed_now $alert $line} msg]} {
        puts stderr "recording_failed: $msg"
    }
    return
}

proc media_losses {{i ""} {malformed 0} {cut_short 0} {overflow 0}} {
    if {[catch {media_losses_now $i $malformed $cut_short $overflow} msg]} {
        puts stderr "media_losses: $msg"
    }
    return
}

proc media_silence {{i ""} {raised 0} {secs 0}} {
    if {[catch {media_silence_now $i $raised $secs} msg]} {
        puts stderr "media_silence: $msg"
    }
    return
}

proc recording_warning {{text ""}} {
    if {[catch {recording_warning_now $text} msg]} {
        puts stderr "recording_warning: $msg"
    }
    return
}

proc set_led {{i ""} {state ""}} {
    if {[catch {set_led_now $i $state} msg]} {
        puts stderr "set_led: $msg"
    }
    return
}

proc clear_led {{i ""}} {
    if {[catch {clear_led_now $i} msg]} {
        puts stderr "clear_led: $msg"
    }
    return
}

# =========================================================================
# A recording that ends on its own
# =========================================================================

# The window follows the engine, which has stopped: idle, the controls
# that recording locked are free again, so Record works once there is
# space. The alert does not wait for its OK, so a command file goes on
# with its next line.
proc recording_failed_now {alert line} {
    global session VERSION
    if {[info exists session(state)] && $session(state) eq "recording"} {
        recording_lock normal
    }
    set session(state) idle
    release_button_now rec
    print_msg $line
    log_line $line
    AlertBox "\n $VERSION error: \n\n $alert \n\n" "" "" "$VERSION (Error)"
}

proc recording_warning_now {text} {
    print_msg $text
    log_line $text
}

# Appends a dated line to the first error log that can be written.
proc log_line {text} {
    set stamp [clock format [clock seconds] -format "%Y-%m-%d %H:%M:%S"]
    return [error_log_append "$stamp $text\n"]
}

# =========================================================================
# Button feedback and LEDs
# =========================================================================

# Transport buttons that can be pressed (shown pressed while their
# operation runs).
proc pressable {name} {
    return [expr {$name in {rew rec play ff}}]
}

proc press_button_now {name} {
    global session colors
    if {$name eq "" || $name eq $session(active_button) || ![pressable $name]} {
        return
    }
    # Only one transport operation runs at a time.
    if {$session(active_button) ne ""} {
        release_button_now $session(active_button)
    }
    set w .kiv.middle.right.bottom.$name
    $w configure -relief sunken
    set session(active_button) $name
    blink $w $name $colors($name,active) $colors($name,blink)
}

proc release_button_now {name} {
    global session colors
    if {$name eq ""} {
        set name $session(active_button)
    }
    if {![pressable $name]} {
        return
    }
    cancel_blink
    set w .kiv.middle.right.bottom.$name
    $w configure -relief raised -foreground $colors($name,normal) -activeforeground $colors($name,normal)
    if {$session(active_button) eq $name} {
        set session(active_button) ""
    }
    set session(start_blinking) ""
}

# Alternates the active button between color1 and color2 every `interval`
# ms while blinking is on; with blinking off it shows the active colour and
# keeps the command in session(start_blinking), so that switching blinking
# on later starts it.
proc blink {w name color1 color2 {interval 500}} {
    global session colors
    cancel_blink
    if {$session(active_button) ne $name || ![winfo exists $w]} {
        return
    }
    if {$session(blink_mode) eq "1"} {
        $w configure -foreground $color1 -activeforeground $color1
        after $interval [list blink $w $name $color2 $color1 $interval]
    } else {
        $w configure -foreground $colors($name,active) -activeforeground $colors($name,active)
        set session(start_blinking) [list blink $w $name $color1 $color2 $interval]
    }
}

# Cancels a pending blink step, so that at most one button blinks.
proc cancel_blink {} {
    foreach id [after info] {
        if {[lindex [lindex [after info $id] 0] 0] eq "blink"} {
            after cancel $id
        }
    }
}

# The Blinking buttons option was switched: start the kept blinking.
proc blink_mode_changed {} {
    global session
    if {$session(blink_mode) eq "1" && $session(start_blinking) ne ""} {
        set cmd $session(start_blinking)
        set session(start_blinking) ""
        uplevel #0 $cmd
    }
}

# The LED number as a decimal integer in 1..10, or "" for anything else.
proc led_number {i} {
    if {![string is integer -strict $i]} {
        return ""
    }
    set i [expr {int($i)}]
    if {$i < 1 || $i > 10} {
        return ""
    }
    return $i
}

proc set_led_now {i state} {
    global session colors leds
    set i [led_number $i]
    if {$session(indicate) ne "1" || $i eq ""} {
        return
    }
    after cancel [list clear_led $i]
    switch -- $state {
        1 { set color $colors(led,play) }
        2 { set color $colors(led,rec) }
        default {
            clear_led_now $i
            return
        }
    }
    .kiv.middle.left.bottom.leds.led$i configure -foreground $color
    set leds($i) $state
    after 100 [list clear_led $i]
}

proc clear_led_now {i} {
    global session colors leds
    set i [led_number $i]
    if {$session(indicate) ne "1" || $i eq ""} {
        return
    }
    .kiv.middle.left.bottom.leds.led$i configure -foreground $colors(led,normal)
    set leds($i) 0
}

# Shows or hides the ten LEDs according to session(indicate).
proc update_leds {} {
    global session colors leds
    set f .kiv.middle.left.bottom.leds
    if {$session(indicate) eq "1"} {
        $f.title configure -text "Record/Playback LEDs:"
        set color $colors(led,normal)
    } else {
        $f.title configure -text ""
        set color $colors(led,hidden)
    }
    for {set i 1} {$i <= 10} {incr i} {
        after cancel [list clear_led $i]
        $f.led$i configure -foreground $color
        set leds($i) 0
    }
}

# =========================================================================
# Message line and hints
# =========================================================================

# Installs the hint of widget w: text1 while w is enabled, text2 while it is
# disabled.
proc set_hint {w text1 text2} {
    set script [list button_hint $w $text1 $text2]
    bind $w <Enter> [string map {% %%} $script]
}

# After 1500 ms, if the pointer is still inside w, shows text1 when w is
# enabled or text2 when it is disabled (an empty text shows nothing).
proc button_hint {w text1 text2} {
    after 1500 [list show_hint $w $text1 $text2]
}

proc show_hint {w text1 text2} {
    if {![winfo exists $w]} {
        return
    }
    set x [winfo pointerx $w]
    set y [winfo pointery $w]
    if {[winfo containing $x $y] ne $w} {
        return
    }
    set text [expr {[$w cget -state] eq "disabled" ? $text2 : $text1}]
    if {$text ne ""} {
        print_msg $text
    }
}

# The record button's hint says why recording is not possible.
proc rec_button_hint {w} {
    global session
    set why "not available"
    if {$session(loaded) eq "1"} {
        if {$session(read_only) ne ""} {
            set why "recording disabled (session is read-only)"
        } else {
            set why "recording disabled (use Record-menu to enable recording)"
        }
    }
    button_hint $w record $why
}

# =========================================================================
# Utilities
# =========================================================================

# The text centred in `width` characters: padded with (width - length) / 2
# - 1 blanks on both sides; trimmed when width is 0 or not larger than the
# text.
proc center {text width} {
    if {$text eq ""} {
        return ""
    }
    set len [string length $text]
    if {![string is integer -strict $width] || $width == 0 || $width <= $len} {
        return [string trim $text]
    }
    set pad [string repeat " " [expr {($width - $len) / 2 - 1}]]
    return $pad$text$pad
}

# A pointer grab for a modal window (errors ignored), except in development
# versions.
proc kiv_grab {args} {
    global DEVELOPMENT_VERSION
    if {[info exists DEVELOPMENT_VERSION] && $DEVELOPMENT_VERSION eq "1"} {
        return
    }
    catch {grab {*}$args}
}

# Runs a user action unless a running macro is to continue undisturbed.
proc user_action {args} {
    if {[check_macro]} {
        return
    }
    uplevel #0 $args
}

# The radio entries of speed, FF/REW factor and recording timeout show
# menu_choice(<key>), which follows session(<key>) (a write trace on the
# session array), so the marked entry is always the value the engine was
# given. A choice is taken over only when the engine is told.
proc follow_menu_choices {} {
    global session menu_choice
    foreach key {speed ff_rew_factor rec_timeout} {
        if {[info exists session($key)]} {
            set menu_choice($key) $session($key)
        }
    }
    trace remove variable ::session write sync_menu_choice
    trace add variable ::session write sync_menu_choice
}

proc sync_menu_choice {name key op} {
    global session menu_choice
    if {$key in {speed ff_rew_factor rec_timeout} && [info exists session($key)]} {
        set menu_choice($key) $session($key)
    }
}

# A radio entry was chosen: unless a running macro is to continue, the
# session takes the value and the engine is told (kiv_ctrl `subcommand`);
# otherwise the entry shows the value in force again.
proc radio_chosen {key value subcommand} {
    global session menu_choice
    if {[check_macro]} {
        set menu_choice($key) $session($key)
        return
    }
    set session($key) $value
    kiv_ctrl $subcommand $value
}

# A check entry was toggled: undo the toggle when a running macro is to
# continue, else run the command.
proc option_toggle {var args} {
    upvar #0 $var value
    if {[check_macro]} {
        set value [expr {$value eq "1" ? 0 : 1}]
        return
    }
    if {[llength $args] > 0} {
        uplevel #0 $args
    }
}

# Sets the state of entries of one of the main window's menus.
proc set_entries {menu indexes state} {
    global kiv_menu
    foreach i $indexes {
        $kiv_menu($menu) entryconfigure $i -state $state
    }
}

proc set_buttons {names state} {
    foreach name $names {
        .kiv.middle.right.bottom.$name configure -state $state
    }
}

# Enables (enabled != 0) or disables the record button.
proc set_rec_button {enabled} {
    set w .kiv.middle.right.bottom.rec
    $w configure -disabledforeground [kiv_color rec,disabled grey40] \
        -state [expr {$enabled ? "normal" : "disabled"}]
}

# =========================================================================
# Transport
# =========================================================================

# Stores a transport or goto answer in session(state). A goto answers
# found/not_found followed by the resumed state, or nothing when the session
# was stopped or recording: then the state is unchanged.
proc store_state {answer} {
    global session
    regsub {^(not_found|found)} $answer "" answer
    if {$answer in {idle playing recording forwarding rewinding error}} {
        set session(state) $answer
    }
    return $answer
}

proc play {} {
    global session
    if {$session(state) in {playing recording}} {
        return
    }
    if {$session(auto_start) eq "1" && $session(tools_started) eq ""} {
        start_tools_win play
    } else {
        set session(state) [kiv_ctrl play]
    }
}

proc rec {} {
    global session
    if {$session(state) in {playing recording}} {
        return
    }
    set session(state) [kiv_ctrl rec $session(start_recording)]
    if {$session(state) eq "recording"} {
        recording_lock disabled
    }
}

proc stop {} {
    global session
    if {$session(state) eq "recording"} {
        recording_lock normal
    }
    release_button
    set session(state) [kiv_ctrl stop]
}

# Fast forward or rewind with the chosen factor.
proc ff_rew {what} {
    global session
    if {$session(state) eq "recording"} {
        return
    }
    set session(state) [kiv_ctrl $what $session(ff_rew_factor)]
}

# While recording every control that would move the position or change the
# session is disabled (state disabled), and enabled again afterwards.
proc recording_lock {state} {
    set_entries speed {0 1 2} $state
    set_entries session {0 1 2 4 5 7 8 10 11 15 16 17 18} $state
    set_buttons {skip_back rew play ff skip_forw} $state
    set panel [expr {$state eq "disabled" ? "set_index_rec" : "set_index_normal"}]
    if {[info commands $panel] ne "" && [winfo exists .index_ctrl]} {
        $panel
    }
}

proc goto_start {} {
    store_state [kiv_ctrl goto start]
}

proc goto_end {} {
    store_state [kiv_ctrl goto end]
}

# The position slider: pressing stops the session without releasing the
# button, releasing jumps to the chosen second and resumes. Ignored while
# recording, which the slider must not stop.
proc slider_pressed {} {
    global session
    if {$session(state) ne "recording"} {
        kiv_ctrl stop no_button_release
    }
}

proc slider_released {} {
    global session
    if {$session(state) ne "recording"} {
        store_state [kiv_ctrl goto ts [.kiv.position.slider get] no_stop]
    }
}

# =========================================================================
# Index modes: what the two skip buttons do
# =========================================================================

# Mask of the user index mark of a level (1..5).
proc user_mask {level} {
    return [expr {8 << ($level - 1)}]
}

# "sec", "secs", "min" or "mins" for an amount.
proc unit_word {amount unit} {
    return [expr {$amount == 1 ? $unit : "${unit}s"}]
}

proc no_auto_blank_skip {} {
    global auto_blank_skip_time
    kiv_ctrl no_auto_blank_skip
    # A later `kiv_ctrl read` must not switch automatic skipping on again.
    set auto_blank_skip_time 0
}

# Sets the mode label and the bitmaps, commands and hints of the skip
# buttons. Each side is {icon command hint}.
proc set_skip_buttons {label back forw} {
    global bmp
    .kiv.middle.right.index_ctrl.mode_label configure -text $label
    foreach {name setting} [list skip_back $back skip_forw $forw] {
        lassign $setting icon cmd hint
        set w .kiv.middle.right.bottom.$name
        $w configure -bitmap $bmp($icon) -command [list user_action {*}$cmd]
        set_hint $w $hint "not available"
        bind $w <Double-ButtonPress-1> ""
    }
}

proc show_goto_start_end {} {
    set_skip_buttons "start/end" {goto_start goto_start "goto start"} {goto_end goto_end "goto end"}
}

proc set_goto_start_end {} {
    no_auto_blank_skip
    show_goto_start_end
}

# Sync unit (kind sync) or speaker (kind speaker) marks of the index medium.
proc set_index_mode {kind} {
    if {![can_use_index]} {
        return
    }
    no_auto_blank_skip
    if {$kind eq "sync"} {
        set_skip_buttons "prev/next sync unit" \
            {prev_ts {goto_index prev_index 1} "goto previous sync unit"} \
            {next_ts {goto_index next_index 1} "goto next sync unit"}
    } else {
        set_skip_buttons "prev/next speaker" \
            {prev_speaker {goto_index prev_index 2} "goto previous speaker"} \
            {next_speaker {goto_index next_index 2} "goto next speaker"}
    }
}

# User index marks of a level; a double click skips two more marks.
proc set_user_index_mode {level} {
    if {![can_use_index]} {
        return
    }
    no_auto_blank_skip
    set_skip_buttons "prev/next index $level" \
        [list prev_index_$level [list goto_prev_idx $level] "goto previous user level index $level"] \
        [list next_index_$level [list goto_next_idx $level] "goto next user level index $level"]
    # The first click of a double click already skipped one mark; the second
    # press asks for two more instead of invoking the button again.
    foreach {name proc} {skip_back goto_prev_idx skip_forw goto_next_idx} {
        bind .kiv.middle.right.bottom.$name <Double-ButtonPress-1> \
            "[list user_action $proc $level dbl]; break"
    }
}

# Skips `amount` seconds or minutes back or forward.
proc set_skip_time_mode {amount unit} {
    global skip_time
    no_auto_blank_skip
    set skip_time [expr {$unit eq "min" ? $amount * 60 : $amount}]
    set text "$amount [unit_word $amount $unit]"
    set_skip_buttons "prev/next $text" \
        [list prev_time skip_time_back "skip backwards $text"] \
        [list next_time skip_time_forw "skip forward $text"]
}

proc set_blank_skip_mode {amount unit} {
    global blank_skip_time
    if {![can_use_index]} {
        return
    }
    no_auto_blank_skip
    set blank_skip_time [gap_ms $amount $unit]
    show_blank_skip "blank skip to $amount $unit gap"
}

proc set_auto_blank_skip_mode {amount unit} {
    global session auto_blank_skip_time blank_skip_time
    set gap [gap_ms $amount $unit]
    if {$gap > 0 && ![can_use_index]} {
        return
    }
    kiv_ctrl set_auto_blank_skip $session(index_media) $gap
    set auto_blank_skip_time $gap
    set blank_skip_time $gap
    show_blank_skip "auto blank skip $amount $unit gaps"
}

proc gap_ms {amount unit} {
    return [expr {$amount * ($unit eq "min" ? 60000 : 1000)}]
}

proc show_blank_skip {label} {
    set_skip_buttons $label \
        {prev_blank {goto_blank prev_blank} "blank skip backwards"} \
        {next_blank {goto_blank next_blank} "blank skip forward"}
}

# Previous or next mark (dir prev_index / next_index) matching mask in the
# index medium.
proc goto_index {dir mask {dbl ""}} {
    global session
    set cmd [list kiv_ctrl goto $dir $session(index_media) $mask]
    if {$dbl ne ""} {
        lappend cmd dbl
    }
    store_state [{*}$cmd]
}

proc goto_prev_idx {level {dbl ""}} {
    goto_index prev_index [user_mask $level] $dbl
}

proc goto_next_idx {level {dbl ""}} {
    goto_index next_index [user_mask $level] $dbl
}

proc goto_blank {dir} {
    global session blank_skip_time
    store_state [kiv_ctrl goto $dir $session(index_media) $blank_skip_time]
}

proc skip_time_back {} {
    global skip_time
    set to [expr {[.kiv.position.slider get] - $skip_time}]
    if {$to < 0} {
        store_state [kiv_ctrl goto start]
    } else {
        store_state [kiv_ctrl goto ts $to]
    }
}

proc skip_time_forw {} {
    global skip_time
    set to [expr {[.kiv.position.slider get] + $skip_time}]
    set length [kiv_ctrl get_length]
    if {[string is integer -strict $length] && $to * 1000 < $length} {
        store_state [kiv_ctrl goto ts $to]
    } else {
        store_state [kiv_ctrl goto end]
    }
}

# =========================================================================
# Media list and muting
# =========================================================================

proc media_listbox {} {
    return .kiv.middle.left.top.media_list.listbox
}

# Replaces a line of the media list, keeping its selection.
proc replace_media_line {index text} {
    set lb [media_listbox]
    set selected [$lb selection includes $index]
    $lb delete $index
    $lb insert $index $text
    if {$selected} {
        $lb selection set $index
    }
}

# One line per medium: its name and, when there is one, its description in
# parentheses; a medium that lost datagrams while recording says how many.
proc fill_media_list {} {
    global session
    set lb [media_listbox]
    $lb delete 0 end
    set n $session(nb_of_media)
    if {![string is integer -strict $n]} {
        return
    }
    for {set i 1} {$i <= $n} {incr i} {
        $lb insert end [media_list_line $i]
    }
}

proc media_list_line {i} {
    global session media_loss media_silent
    set line ""
    catch {set line $session(media_list,$i,media_name)}
    if {[info exists session(media_list,$i,media_desc)] && $session(media_list,$i,media_desc) ne ""} {
        append line " ($session(media_list,$i,media_desc))"
    }
    if {[info exists media_loss($i)] && $media_loss($i) > 0} {
        append line " - $media_loss($i) lost"
    }
    if {[info exists media_silent($i)] && $media_silent($i)} {
        append line " - silent"
    }
    return $line
}

# The engine counted datagrams of medium i lost while recording: the
# medium's line shows the total (muted lines keep their brackets) and the
# log says by which cause.
proc media_losses_now {i malformed cut_short overflow} {
    global session media_loss
    set media_loss($i) [expr {$malformed + $cut_short + $overflow}]
    set line [media_list_line $i]
    if {[info exists session(media_list,$i,media_mute)] && $session(media_list,$i,media_mute) eq "1"} {
        set line <$line>
    }
    set lb [media_listbox]
    if {$i >= 1 && $i <= [$lb size]} {
        replace_media_line [expr {$i - 1}] $line
        $lb itemconfigure [expr {$i - 1}] -foreground red
    }
    log_line "Medium $i: $media_loss($i) datagrams lost while recording ($malformed malformed,\
        $cut_short cut short, $overflow in the receive buffer)"
}

# The engine's silence alarm for medium i: raised, the medium's LED turns
# the alarm colour and its line says "silent"; cleared, both return to
# what they were. The message line and the log say what happened.
proc media_silence_now {i raised secs} {
    global session media_silent media_loss colors
    set i [led_number $i]
    if {$i eq ""} {
        return
    }
    set raised [expr {$raised eq "1"}]
    set media_silent($i) $raised
    set led .kiv.middle.left.bottom.leds.led$i
    if {[winfo exists $led]} {
        if {$raised} {
            $led configure -background [kiv_color led,silent orange]
        } else {
            $led configure -background [lindex [$led configure -background] 3]
        }
    }
    set lb [media_listbox]
    if {[winfo exists $lb] && $i <= [$lb size]} {
        set line [media_list_line $i]
        if {[info exists session(media_list,$i,media_mute)] && $session(media_list,$i,media_mute) eq "1"} {
            set line <$line>
        }
        replace_media_line [expr {$i - 1}] $line
        set color ""
        if {$raised} {
            set color [kiv_color led,silent orange]
        } elseif {[info exists media_loss($i)] && $media_loss($i) > 0} {
            set color red
        }
        $lb itemconfigure [expr {$i - 1}] -foreground $color
    }
    set name $i
    catch {set name "$i ($session(media_list,$i,media_name))"}
    if {$raised} {
        set text "Medium $name: no data for $secs secs"
    } elseif {$secs > 0} {
        set text "Medium $name: data again after $secs secs"
    } else {
        set text "Medium $name: recording stopped while silent"
    }
    print_msg $text
    log_line $text
}

# Toggles the muting of the media on the given list lines (counted from 0;
# medium n is on line n - 1). Muted lines are enclosed in angle brackets.
proc mute_media {lines} {
    global session
    set lb [media_listbox]
    foreach line $lines {
        if {![string is integer -strict $line] || $line < 0 || $line >= [$lb size]} {
            continue
        }
        set line [expr {int($line)}]
        set n [expr {$line + 1}]
        if {![info exists session(media_list,$n,media_mute)]} {
            continue
        }
        set text [$lb get $line]
        if {$session(media_list,$n,media_mute) eq "0"} {
            set session(media_list,$n,media_mute) 1
            kiv_ctrl mute_media $n
            replace_media_line $line <$text>
        } else {
            set session(media_list,$n,media_mute) 0
            kiv_ctrl unmute_media $n
            if {[string match <*> $text]} {
                replace_media_line $line [string range $text 1 end-1]
            }
        }
    }
}

# After a session (re)load: tells the engine again which media are muted
# and marks their lines.
proc update_mute {} {
    global session
    set lb [media_listbox]
    set n $session(nb_of_media)
    if {![string is integer -strict $n]} {
        return
    }
    for {set i 1} {$i <= $n} {incr i} {
        if {![info exists session(media_list,$i,media_mute)] || $session(media_list,$i,media_mute) ne "1"} {
            continue
        }
        kiv_ctrl mute_media $i
        set line [expr {$i - 1}]
        if {$line < [$lb size]} {
            set text [$lb get $line]
            if {[string index $text 0] ne "<"} {
                replace_media_line $line <$text>
            }
        }
    }
}

proc mute_selected_media {} {
    mute_media [[media_listbox] curselection]
}

proc mute_media_at {y} {
    set lb [media_listbox]
    if {[$lb size] > 0} {
        mute_media [$lb nearest $y]
    }
}

# Double click on the media list: edit that medium, or start a new session
# when none is loaded.
# A loaded session without media opens the session editor, where media
# are added; it is never closed by a double click.
proc media_list_double_click {y} {
    global session
    set lb [media_listbox]
    if {$session(loaded) eq "1" && [$lb size] > 0} {
        edit_media [expr {[$lb nearest $y] + 1}] 0
    } elseif {$session(loaded) eq "1"} {
        edit_session 0
    } else {
        open_session 1
    }
}

# Double click on the session name: edit the session, or open one.
proc session_name_clicked {} {
    global session
    if {$session(loaded) eq "1"} {
        edit_session 0
    } else {
        open_session 0
    }
}

# =========================================================================
# State display
# =========================================================================

# Enables or disables the menu entries and transport buttons that need a
# session; the Macro entries follow whether a macro runs.
proc main_win_controls {session_state rec_state} {
    global cmd_start_time
    set_entries session {4 5 7 8 10 11 16} $session_state
    set_entries formats {0 1} $session_state
    set_entries speed {0 1 2} $session_state
    set_entries record {0 1 2} $rec_state
    set_entries tools {0} $session_state
    set_buttons {skip_back rew stop play ff skip_forw} $session_state
    reset_macro_menu
    if {[info exists cmd_start_time] && $cmd_start_time ne ""} {
        set_entries macro {0} disabled
        set_entries macro {1} normal
    }
}

# No macro runs: it can be started, not stopped.
proc reset_macro_menu {} {
    set_entries macro {0} normal
    set_entries macro {1} disabled
}

# Brings the main window in line with the session: loaded or not,
# read-only or writable, saved or not.
proc update_main_win {} {
    global session kiv_menu READ_ONLY media_loss
    set loaded [expr {$session(loaded) eq "1"}]
    if {$loaded} {
        set read_only [expr {$session(read_only) ne ""}]
        main_win_controls normal [expr {$read_only ? "disabled" : "normal"}]
        set_rec_button [expr {$session(rec_enabled) ne "0"}]
        fill_media_list
    } else {
        [media_listbox] delete 0 end
        set_init
        array unset media_loss
        clear_session
        clear_tmp_session
        main_win_controls disabled disabled
        set_rec_button 0
        $kiv_menu(idxmedia) delete 0 end
        $kiv_menu(idxmedia) add command -label "- none -" -command [list user_action switch_media 0 "- none -"]
        .kiv.middle.right.index_ctrl.media_label configure -text "- none -"
    }
    # A running recording keeps its lock.
    if {$session(state) eq "recording"} {
        recording_lock disabled
    }
    set read_only [expr {$session(read_only) ne ""}]
    .kiv.middle.left.top.name configure -text [center $session(name) 40]
    set needed [expr {$session(saved) eq "1" ? "not needed" : "needed"}]
    $kiv_menu(session) entryconfigure 4 -label "Save Session ($needed)"
    if {$read_only} {
        set_entries session {4} disabled
        $kiv_menu(session) entryconfigure 7 -label "View Session"
    } else {
        $kiv_menu(session) entryconfigure 7 -label "Edit Session ..."
    }
    # Without a session nothing is writable; the mark names loaded sessions.
    set mark [expr {$loaded && $read_only ? $session(read_only) : ""}]
    .kiv.middle.left.top.read_only configure -text $mark
    if {$loaded && $read_only} {
        set session(rec_enabled) [kiv_ctrl set_rec_disabled]
        set_rec_button [expr {$session(rec_enabled) ne "0"}]
    }
    update_leds
    update_mute
}

# =========================================================================
# Menu actions
# =========================================================================

proc rec_enabled_changed {} {
    global session
    if {$session(rec_enabled) eq "1"} {
        enable_recording
    } else {
        disable_recording
    }
}

proc sd_import_menu {} {
    global env VERSION
    if {![file exists [file join $env(HOME) .sd_cache]]} {
        AlertBox "\n $VERSION error: \n\n Cannot import sessions from SD. \n File ~/.sd_cache not found. \n" \
            "" "" "$VERSION (Import Session)" Ok
        return
    }
    if {[close_session]} {
        sd_import 1
    }
}

proc save_session_menu {} {
    save_session
    update_main_win
}

# Saves the session under a name chosen in the file box; the old name is
# passed on so that the recordings can be copied along.
proc save_session_as {} {
    global session VERSION
    set name [FSBox "Select MBone Kiv Session" $session(filename) "" "" "*.kiv" "$VERSION (Save Session As)"]
    if {$name eq ""} {
        return
    }
    if {[file extension $name] ne ".kiv"} {
        append name .kiv
    }
    set old $session(filename)
    set session(filename) $name
    if {![save_session $old]} {
        set session(filename) $old
    }
    update_main_win
}

proc run_macro_file {} {
    global VERSION
    set name [FSBox "Select an MBone Kiv Macro File:" "" "" "" "*.cmd" "$VERSION (Run Macro)"]
    if {$name eq ""} {
        return
    }
    if {[file isfile $name]} {
        read_cmd_file $name
    } else {
        AlertBox "\n $VERSION error: \n\n Macro file $name not found. \n" "" "" "$VERSION (Macro)" Ok
    }
}

proc stop_macro {} {
    global cmd_start_time
    set cmd_start_time ""
    print_msg ""
    reset_macro_menu
}

proc show_help {} {
    global VERSION
    AlertBox "\n $VERSION: \n\n Sorry, online help is not supported yet. \n\
        Please read the manual page kiv(1). \n" "" "" "$VERSION (Help)" Ok
}

proc show_about {} {
    global VERSION
    AlertBox "\n $VERSION \n\n Records MBone sessions and plays them back \n\
        to the conferencing tools vat, vic and nv. \n\n\
        Written by the MBone Kiv developers. \n" "" 400x200 "$VERSION (About)" Ok
}

# =========================================================================
# Session actions
# =========================================================================

# The q and Control-d keys.
proc adios {args} {
    quit_kiv
}

# Called by the program when it has been asked to end (a signal) while a
# dialog waits for the user: closes the waiting dialogs, which then answer
# with their cautious choice. While `kiv_quitting` is set, no new dialog
# waits.
proc kiv_close_dialogs {} {
    global tkerrorDialog
    foreach w {.alertBox .fsBox .tkerrorTrace} {
        if {[winfo exists $w]} {
            catch {grab release $w}
            destroy $w
        }
    }
    if {[winfo exists .tkerrorDialog] && [info exists tkerrorDialog(serial)]} {
        tkerror_dialog_done .tkerrorDialog $tkerrorDialog(serial) 0
    }
}

# Closes the session (asking about unsaved changes) and ends the program.
proc quit_kiv {} {
    if {[close_session Quit]} {
        destroy .
    }
}

# Closes the session; an unsaved session is first offered for saving.
# Returns 1 when the session was closed, 0 when the user cancelled or the
# save failed.
proc close_session {{msg Close}} {
    global session VERSION
    set_init
    if {$session(loaded) eq "1" && $session(saved) ne "1"} {
        set answer [AlertBox "\n $VERSION: \n\n The session \"[string trim $session(name)]\" is not saved. \n" \
                        "" "" "$VERSION ($msg Session)" " $msg " " Save and $msg " " Cancel "]
        if {$answer eq "1"} {
            if {![save_session]} {
                return 0
            }
        } elseif {$answer ne "0"} {
            return 0
        }
    }
    # A recording ends here; stop also unlocks the panel.
    if {$session(state) eq "recording"} {
        stop
    }
    stop_tools 1
    if {$session(loaded) eq "1"} {
        set session(loaded) [kiv_ctrl delete]
    }
    # The index control window lists the marks of the session just closed.
    if {[winfo exists .index_ctrl]} {
        toggle_index_ctrl 0
    }
    clear_media
    clear_session
    clear_tmp_session
    update_main_win
    return 1
}

# Closes the session and loads its file again.
proc reread_session {} {
    global session
    set file $session(filename)
    if {![close_session] || $file eq ""} {
        return
    }
    after 1000
    load_session $file
    enable_recording
}

# Deletes the recordings of the session and reloads it empty.
proc blank_session {} {
    global session VERSION
    if {$session(loaded) ne "1" || $session(read_only) ne ""} {
        return
    }
    set answer [AlertBox "\n $VERSION warning. \n Do you really want to blank the session? \n" \
                    "" "" "$VERSION (Blank Session)" Yes Cancel]
    if {$answer ne "0"} {
        return
    }
    set files {}
    for {set i 1} {$i <= $session(nb_of_media)} {incr i} {
        set base [data_file_base $session(data_dir) $session(file_prefix) $i]
        lappend files $base.rec $base.idx $base.quality.json
    }
    set file $session(filename)
    set_init
    # The engine closes the files first, so nothing is written after they
    # are gone.
    if {![close_session]} {
        return
    }
    foreach f $files {
        catch {file delete -- $f}
    }
    after 1000
    load_session $file
    enable_recording
}

proc enable_recording {} {
    global session VERSION
    if {$session(loaded) eq "1" && $session(read_only) ne ""} {
        AlertBox "\n Sorry, this session is read-only! \n" "" "" "$VERSION (Info)" Ok
        set session(rec_enabled) 0
    } elseif {$session(loaded) eq "1"} {
        set session(rec_enabled) [kiv_ctrl set_rec_enabled]
    } else {
        set session(rec_enabled) 1
    }
    if {$session(rec_enabled) ne "0"} {
        set session(rec_enabled) 1
    }
    set_rec_button $session(rec_enabled)
}

proc disable_recording {} {
    global session
    if {$session(state) eq "recording"} {
        stop
    }
    if {$session(loaded) eq "1"} {
        set session(rec_enabled) [kiv_ctrl set_rec_disabled]
    } else {
        set session(rec_enabled) 0
    }
    if {$session(rec_enabled) ne "1"} {
        set session(rec_enabled) 0
    }
    set_rec_button $session(rec_enabled)
}

# Shows (1) or closes (0) the index control window; without an argument
# toggles it.
proc toggle_index_ctrl {{show ""}} {
    global session
    if {$show eq ""} {
        set show [expr {[winfo exists .index_ctrl] ? 0 : 1}]
    }
    if {$show eq "1"} {
        show_index_ctrl
    } else {
        catch {destroy .index_ctrl}
        set session(index_ctrl) 0
    }
}
