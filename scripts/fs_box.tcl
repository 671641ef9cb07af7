# fs_box.tcl
