# index_ctrl.tcl
