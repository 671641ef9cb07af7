# alert.tcl -- alert boxes.

proc InitAlertBox {} {
}
