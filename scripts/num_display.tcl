# num_display.tcl -- the seven-segment time display of the main window.

# Path of the display canvas; the engine reads it on every redraw.
set num_display ""
# The displayed time, shown by other windows too.
set curr_time "00:00:00"
