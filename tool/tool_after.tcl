# tool_after.tcl -- loaded after cmdfile.tcl: the command files' view of
# the window, as the tool has it.

# The command files' view of the window: no menu, and the position comes
# from the engine instead of the slider.
proc macro_menu_state {running} {
    return
}

proc macro_slider {} {
    set ms [kiv_ctrl get_ts]
    if {[string is integer -strict $ms]} {
        return [expr {$ms / 1000}]
    }
    return 0
}
