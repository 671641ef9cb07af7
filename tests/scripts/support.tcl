# support.tcl -- sourced by every script test. The tests run inside the real
# program (build/kiv -i <test file>) under the test display, so the real
# scripts, the real event loop and, once it exists, the real engine are used.

package require tcltest 2.5
namespace import -force ::tcltest::*
::tcltest::configure -verbose {body error skip}

# Ends the program after the tests of the file: status 0 only when every test
# passed (and there was at least one).
proc kiv_test_done {} {
    set failed $::tcltest::numTests(Failed)
    set total $::tcltest::numTests(Total)
    # Keeps cleanupTests from ending the program itself (it does so when Tk
    # is loaded and the constraint is off), which would hide the status.
    ::tcltest::testConstraint interactive 1
    ::tcltest::cleanupTests
    flush stdout
    flush stderr
    exit [expr {($failed == 0 && $total > 0) ? 0 : 1}]
}

# Lets the event loop run for `ms` milliseconds.
proc kiv_wait {ms} {
    set token ::kiv_wait_[clock clicks]
    after $ms [list set $token 1]
    vwait $token
    unset $token
}

# Runs the event loop until `condition` (an expression evaluated at global
# level) holds or `timeout` ms passed; returns the condition's last value.
proc kiv_wait_until {condition {timeout 5000}} {
    set deadline [expr {[clock milliseconds] + $timeout}]
    while {![uplevel #0 [list expr $condition]]} {
        if {[clock milliseconds] > $deadline} {
            return 0
        }
        kiv_wait 10
    }
    return 1
}

# Double-clicks with button 1 at x, y inside widget `w`. The event times
# are made up: the two clicks 10 ms apart, each double click seconds after
# the last, so that Tk sees exactly one double click.
set kiv_click_time 500000
proc kiv_double_click {w {x 4} {y 4}} {
    incr ::kiv_click_time 5000
    for {set i 0} {$i < 2 && [winfo exists $w]} {incr i} {
        event generate $w <ButtonPress-1> -x $x -y $y -time $::kiv_click_time
        incr ::kiv_click_time 10
        if {[winfo exists $w]} {
            event generate $w <ButtonRelease-1> -x $x -y $y -time $::kiv_click_time
        }
        incr ::kiv_click_time 10
    }
    update
}

# Saves a PNG of `window` (default: the main window) as <build>/screenshots/<name>.png.
proc kiv_screenshot {name {window .}} {
    global env
    update
    set dir [file join $env(KIV_BUILD_DIR) screenshots]
    file mkdir $dir
    set file [file join $dir $name.png]
    exec import -window [winfo id $window] $file
    return $file
}

# A stand-in for the engine's kiv_ctrl (install it with
# `interp alias {} kiv_ctrl {} kiv_ctrl_recorder`): notes every call in
# ctrl_log and answers as an idle engine would, or with
# ctrl_answer(<subcommand>) when that is set.
proc kiv_ctrl_recorder {args} {
    global ctrl_log ctrl_answer
    lappend ctrl_log $args
    set sub [lindex $args 0]
    if {[info exists ctrl_answer($sub)]} {
        return $ctrl_answer($sub)
    }
    switch -- $sub {
        read - is_writable - set_rec_enabled { return 1 }
        delete - set_rec_disabled { return 0 }
        play { return playing }
        stop { return idle }
        rec { return recording }
        ff { return forwarding }
        rew { return rewinding }
        get_ts - get_length { return 0 }
        default { return "" }
    }
}
