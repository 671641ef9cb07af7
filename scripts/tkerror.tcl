# tkerror.tcl -- background errors of scripts.

# Tk 8.6 hands background errors to bgerror; route them to tkerror.
proc bgerror {msg} {
    tkerror $msg
}

proc tkerror {msg} {
    global VERSION errorInfo
    puts stderr "$VERSION: tcl runtime error: $msg"
    if {[info exists errorInfo]} {
        puts stderr $errorInfo
    }
}
