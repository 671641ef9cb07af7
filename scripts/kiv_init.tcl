# kiv_init.tcl -- start-up: global defaults, the command line and the init file.

proc InitGlobals {} {
    global init_file cmd_file session_file env
    set session_file ""
    set init_file [file join $env(HOME) .kiv.tcl]
    set cmd_file [file join $env(HOME) .kiv.cmd]
}

# Reads the options the program did not take itself: -i init file, -v.
proc parse_cmd_line {} {
    global argc argv VERSION init_file
    set rest {}
    for {set i 1} {$i < $argc} {incr i} {
        set arg [lindex $argv $i]
        switch -- [string tolower $arg] {
            -v {
                puts "\n$VERSION"
                exit 0
            }
            -i {
                incr i
                set init_file [lindex $argv $i]
                if {![file exists $init_file]} {
                    puts "$VERSION error:"
                    puts "  init file \"$init_file\" not found.\n"
                    exit 0
                }
            }
            default { lappend rest $arg }
        }
    }
    if {[llength $rest] > 0} {
        puts "$VERSION error:"
        puts "  invalid argument(s): \"$argv\"\n"
        usage
        exit 0
    }
    if {[file exists $init_file]} {
        puts $init_file
        uplevel #0 [list source $init_file]
    }
}

global VERSION session_file init_file cmd_file
InitGlobals
InitFonts
InitAlertBox
InitMainWindow
