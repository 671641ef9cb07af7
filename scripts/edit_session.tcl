# edit_session.tcl
