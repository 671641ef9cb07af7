# kiv.tcl -- the main window.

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

proc InitMainWindow {} {
    global VERSION
    wm title . $VERSION
    wm iconname . kiv
    wm minsize . 640 380
    wm geometry . 640x380
    label .title -text $VERSION
    pack .title -fill x
}

proc InitFonts {} {
}
