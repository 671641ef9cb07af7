# edit_media.tcl
