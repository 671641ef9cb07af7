# sd_import.tcl
