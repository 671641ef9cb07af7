# formats.tcl -- the Session menu's conversions to and from the formats
# other tools use: SDP descriptions, pcap captures and rtpdump files.
#
# The work is done by the kiv_format command; these procedures only ask
# for the file names, show what came out and open an imported session.
# File names and messages are passed as words, never evaluated.

# Shows the outcome of a conversion (a dict of kiv_format): the message,
# and the warnings under it. Returns 1 when the conversion worked.
proc format_outcome {outcome operation} {
    global VERSION
    set ok [dict get $outcome ok]
    set text [dict get $outcome message]
    set warnings [dict get $outcome warnings]
    if {[llength $warnings] > 0} {
        # A long list is cut: the box has to fit on the screen.
        set shown [lrange $warnings 0 9]
        if {[llength $warnings] > 10} {
            lappend shown "... ([expr {[llength $warnings] - 10}] more)"
        }
        append text " \n\n [join $shown " \n "]"
    }
    if {$ok} {
        if {[llength $warnings] > 0} {
            AlertBox "\n $VERSION warning: \n\n $text \n" "" "" "$VERSION ($operation)" Ok
        } else {
            print_msg [dict get $outcome message]
        }
    } else {
        AlertBox "\n $VERSION error: \n\n $text \n" "" "" "$VERSION ($operation)" Ok
    }
    return $ok
}

# Asks before an existing file is replaced; 1 when it may be written.
proc format_may_write {file operation} {
    global VERSION
    if {![file exists $file]} {
        return 1
    }
    if {![file isfile $file]} {
        session_alert "$file is not a plain file." $operation
        return 0
    }
    set answer [AlertBox "\n $VERSION warning: \n\n File \"$file\" already exist. \n Overwrite? \n" \
                    "" "" "$VERSION ($operation)" Yes Cancel]
    return [expr {$answer == 0}]
}

# The session file name for an import of `source`: the name chosen in the
# file box (".kiv" added), "" when cancelled or when the file exists (an
# import never overwrites a session).
proc format_import_target {source operation} {
    global VERSION
    set proposal [file rootname [file tail $source]].kiv
    set name [FSBox "Select a filename for this session:" $proposal "" "" "*.kiv" "$VERSION ($operation)"]
    if {$name eq ""} {
        return ""
    }
    set name [check_session_ext $name]
    if {[file exists $name]} {
        session_alert "File $name already exists. \n An import never overwrites a session; choose another name." \
            $operation
        return ""
    }
    return $name
}

# The common path of the imports: close the session, choose the file to
# import and the session file to write, convert, and open the result.
proc format_import {operation message pattern subcommand} {
    global VERSION
    if {[refuse_while_recording $operation] || ![close_session]} {
        return 0
    }
    set source [FSBox $message "" "" "" $pattern "$VERSION ($operation)"]
    if {$source eq ""} {
        return 0
    }
    if {![file isfile $source]} {
        session_alert "File $source not found." $operation
        return 0
    }
    set target [format_import_target $source $operation]
    if {$target eq ""} {
        return 0
    }
    if {![format_outcome [kiv_format $subcommand $source $target] $operation]} {
        return 0
    }
    return [load_session $target]
}

proc import_sdp_menu {} {
    format_import "Import SDP Session" "Select an SDP session description:" "*.sdp" import_sdp
}

proc import_capture_menu {} {
    format_import "Import pcap Capture" "Select a pcap or pcapng capture:" "*.pcap*" import_capture
}

proc import_rtpdump_menu {} {
    format_import "Import rtpdump File" "Select an rtpdump file:" "*.rtp" import_rtpdump
}

# The session file an export reads: the loaded session as saved. An
# unsaved session is offered for saving first. "" when there is none.
proc format_export_source {operation} {
    global session VERSION
    if {$session(loaded) ne "1" || $session(filename) eq ""} {
        session_alert "No session is open." $operation
        return ""
    }
    if {$session(saved) ne "1"} {
        set answer [AlertBox "\n $VERSION: \n\n The session \"[string trim $session(name)]\" is not saved. \n\
                              The file as last saved is exported. \n" \
                        "" "" "$VERSION ($operation)" " Export " " Save and Export " " Cancel "]
        if {$answer eq "1"} {
            if {![save_session]} {
                return ""
            }
            update_main_win
        } elseif {$answer ne "0"} {
            return ""
        }
    }
    return $session(filename)
}

# Asks for the file an export writes, proposing the session's name with
# `ext`; "" when cancelled.
proc format_export_target {source ext pattern operation} {
    global VERSION
    set name [FSBox "Select the file to write:" [file rootname $source]$ext "" "" $pattern "$VERSION ($operation)"]
    if {$name eq "" || ![format_may_write $name $operation]} {
        return ""
    }
    return $name
}

# Which medium an export takes: "all" (when offered) or 1..N; "" when
# cancelled.
proc format_choose_medium {operation offer_all} {
    global session VERSION
    set n $session(nb_of_media)
    if {$n == 1 && !$offer_all} {
        return 1
    }
    set labels {}
    if {$offer_all} {
        lappend labels "All media"
    }
    for {set i 1} {$i <= $n} {incr i} {
        lappend labels "$i: $session(media_list,$i,media_name)"
    }
    lappend labels Cancel
    set answer [AlertBox "\n $VERSION: \n\n Export which medium? \n" "" "" "$VERSION ($operation)" {*}$labels]
    if {$answer eq "" || $answer >= [llength $labels] - 1} {
        return ""
    }
    if {$offer_all} {
        return [expr {$answer == 0 ? "all" : $answer}]
    }
    return [expr {$answer + 1}]
}

proc export_sdp_menu {} {
    set operation "Export SDP Session"
    set source [format_export_source $operation]
    if {$source eq ""} {
        return 0
    }
    set target [format_export_target $source .sdp "*.sdp" $operation]
    if {$target eq ""} {
        return 0
    }
    return [format_outcome [kiv_format export_sdp $source $target] $operation]
}

proc export_pcap_menu {} {
    set operation "Export pcap"
    set source [format_export_source $operation]
    if {$source eq ""} {
        return 0
    }
    set medium [format_choose_medium $operation 1]
    if {$medium eq ""} {
        return 0
    }
    set ext [expr {$medium eq "all" ? ".pcap" : "_$medium.pcap"}]
    set target [format_export_target $source $ext "*.pcap" $operation]
    if {$target eq ""} {
        return 0
    }
    set number [expr {$medium eq "all" ? 0 : $medium}]
    return [format_outcome [kiv_format export_pcap $source $target $number] $operation]
}

proc export_rtpdump_menu {} {
    set operation "Export rtpdump"
    set source [format_export_source $operation]
    if {$source eq ""} {
        return 0
    }
    set medium [format_choose_medium $operation 0]
    if {$medium eq ""} {
        return 0
    }
    set target [format_export_target $source "_$medium.rtp" "*.rtp" $operation]
    if {$target eq ""} {
        return 0
    }
    return [format_outcome [kiv_format export_rtpdump $source $medium $target] $operation]
}
