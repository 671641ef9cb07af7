# dialog_support.tcl -- sourced after support.tcl by the tests of the
# dialogs, the error handler and the command files.
#
# A modal dialog waits in its own event loop, so the test that opened it
# cannot go on until it is closed: the presses are scheduled beforehand as
# timer callbacks that run inside that loop.

# Runs `script` (at global level) as soon as window `path` exists: checked
# every 10 ms, for at most 5 s. Should the window still be up 3 s after
# the script ran, it is destroyed, so that a failing test cannot hang.
proc when_exists {path script {tries 500}} {
    if {[winfo exists $path] && [all_mapped $path]} {
        set id [winfo id $path]
        # A failing script must not end in the error dialog, which would
        # wait for a press that never comes: it is reported, and the window
        # closed.
        if {[catch {uplevel #0 $script} msg]} {
            puts "when_exists $path: $msg\n$::errorInfo"
            destroy_if_same $path $id
            return
        }
        after 3000 [list destroy_if_same $path $id]
        return
    }
    if {$tries > 0} {
        after 10 [list when_exists $path $script [expr {$tries - 1}]]
    } elseif {[winfo exists $path]} {
        puts "watchdog: $path did not come up completely; destroyed"
        destroy $path
    }
}

# Whether window `w` and every window inside it are mapped.
proc all_mapped {w} {
    if {![winfo ismapped $w]} {
        return 0
    }
    foreach child [winfo children $w] {
        if {[winfo toplevel $child] eq [winfo toplevel $w] && ![all_mapped $child]} {
            return 0
        }
    }
    return 1
}

proc destroy_if_same {path id} {
    if {[winfo exists $path] && [winfo id $path] eq $id} {
        puts "watchdog: $path was still up; destroyed"
        destroy $path
    }
}

# Invokes button `button` once window `path` is up.
proc press_when_up {path button} {
    after 10 [list when_exists $path [list $button invoke]]
}

# Writes `text` to file `name` (relative to the working directory); returns
# the full name.
proc write_file {name text} {
    file mkdir [file dirname $name]
    set f [open $name w]
    puts -nonewline $f $text
    close $f
    return [file normalize $name]
}

proc read_file {name} {
    set f [open $name r]
    set text [read $f]
    close $f
    return $text
}

# Captures what is written to `chan` (stdout or stderr) until capture_stop.
proc capture_start {chan} {
    set ::captured($chan) ""
    flush $chan
    chan push $chan [list capture_transform $chan]
}

proc capture_transform {chan command handle args} {
    switch -- $command {
        initialize { return {initialize finalize write flush} }
        write {
            append ::captured($chan) [encoding convertfrom utf-8 [lindex $args 0]]
            return ""
        }
        default { return "" }
    }
}

proc capture_stop {chan} {
    flush $chan
    chan pop $chan
    return $::captured($chan)
}

# An unexpected script error would show the modal error dialog and wait for
# a press: the dialog is reported and closed, unless a test looks at it
# itself (::keep_tkerror_dialog set).
proc close_unexpected_error_dialogs {} {
    if {![info exists ::keep_tkerror_dialog] && [winfo exists .tkerrorDialog.buttons.ok]} {
        puts "unexpected script error: [.tkerrorDialog.top.msg cget -text]"
        .tkerrorDialog.buttons.ok invoke
    }
    after 500 close_unexpected_error_dialogs
}
close_unexpected_error_dialogs
