# how2start.tcl
