# alert.tcl
