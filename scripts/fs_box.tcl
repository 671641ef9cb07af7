# fs_box.tcl -- the file selection box.
#
# FSBox lists a directory, lets the user pick or type a file name and
# returns the chosen path. File names are handled as values throughout:
# nothing the user types or the directory holds is ever evaluated.

# Settings of the file selection box (the array fsBox).
foreach fsBoxKey {activeBackground activeForeground background font foreground
        scrollActiveForeground scrollBackground scrollForeground name path internalPath} {
    set fsBox($fsBoxKey) ""
}
unset fsBoxKey
set fsBox(scrollSide) left
# 1: list hidden files too.
set fsBox(all) 0
# 1: offer the extensions found in the directory as patterns.
set fsBox(extensions) 0
set fsBox(showPixmap) 0
set fsBox(pattern) *
set fsBox(title) "Select file"
set fsBox(button) 0
# Recently entered directories (at most 10), newest first.
set fsBox(history) {}

# 1 when `path` (after following symbolic links) is a directory.
proc IsADir {path} {
    if {[catch {file isdirectory $path} result]} {
        return 0
    }
    return $result
}

# 1 when `path` (after following symbolic links) is a plain file.
proc IsAFile {path} {
    if {[catch {file isfile $path} result]} {
        return 0
    }
    return $result
}

# 1 when `path` itself is a symbolic link.
proc IsASymlink {path} {
    if {[catch {file lstat $path info}]} {
        return 0
    }
    return [expr {$info(type) eq "link"}]
}

# Shows the file selection box. Without ok and cancel actions it waits and
# returns the selected path ("" for Cancel); with actions it returns at once
# and the OK button runs `actionOk` (the choice is in fsBox(path) and
# fsBox(name)), the Cancel button `actionCancel`.
proc FSBox {{message "Select file:"} {fileName ""} {actionOk ""} {actionCancel ""} {pattern "*"} {title ""}} {
    global fsBox
    set w .fsBox
    if {[winfo exists $w]} {
        catch {grab release $w}
        destroy $w
    }
    if {[info exists ::kiv_quitting]} {
        return ""
    }
    if {$pattern ne ""} {
        set fsBox(pattern) $pattern
    }
    if {$title eq ""} {
        set title $fsBox(title)
    }
    lassign [FSBoxStart $fileName] dir name

    FSBoxBuild $w $message $title $actionOk $actionCancel
    $w.file.file insert 0 $name
    FSBoxList $dir
    focus $w.file.file

    if {$actionOk ne "" || $actionCancel ne ""} {
        return ""
    }
    set fsBox(button) 1
    catch {grab $w}
    catch {tkwait window $w}
    if {$fsBox(button) != 0} {
        return ""
    }
    return [FSBoxResult $fsBox(path) $fsBox(name)]
}

# The directory and file name the box starts with, for the name `fileName`.
proc FSBoxStart {fileName} {
    global fsBox
    set name $fileName
    set tail [file tail $fileName]
    if {$tail ne "" && $tail ne $fileName && [IsAFile ./$tail]} {
        set name $tail
    }
    if {$fileName ne "" && [IsADir $fileName]} {
        # A directory is shown with an empty file name; keeping it as the
        # name would give the directory twice in the result.
        return [list $fileName ""]
    }
    set root [file rootname $fileName]
    set parent [file dirname $fileName]
    if {$fileName ne "" && $root ne "." && $root ne $fileName && [IsADir $root]} {
        return [list $root $name]
    }
    # The directory part of the name, so that a file chosen before opens in
    # its own directory.
    if {$fileName ne "" && $parent ne "." && [IsADir $parent]} {
        return [list $parent $name]
    }
    if {$fileName ne "" && $parent eq "." && [IsAFile ./$fileName]} {
        return [list [pwd] $name]
    }
    if {$fsBox(internalPath) ne "" && [IsADir $fsBox(internalPath)]} {
        return [list $fsBox(internalPath) $name]
    }
    return [list [pwd] $name]
}

# The path a finished box returns for the directory `dir` and file `name`.
proc FSBoxResult {dir name} {
    set first [string index $name 0]
    if {$first eq "/" || $first eq "~"} {
        return $name
    }
    set trimmed [string trimright $dir /]
    if {$trimmed eq "" && [string index $dir 0] eq "/"} {
        set trimmed /
    }
    if {$name eq ""} {
        return $trimmed
    }
    if {$trimmed eq "/"} {
        return /$name
    }
    return $trimmed/$name
}

proc FSBoxBuild {w message title actionOk actionCancel} {
    global fsBox
    toplevel $w
    wm withdraw $w
    wm title $w $title
    wm iconname $w $title
    wm protocol $w WM_DELETE_WINDOW [list FSBoxCancel $w $actionCancel]

    label $w.message -text $message -anchor w

    frame $w.path
    label $w.path.label -text "Pathname:" -width 16 -anchor w
    entry $w.path.path
    menubutton $w.path.paths -text "\u25bc" -menu $w.path.paths.menu -relief raised
    menu $w.path.paths.menu -tearoff 0
    pack $w.path.label -side left
    pack $w.path.paths -side right
    pack $w.path.path -side left -fill x -expand 1

    frame $w.pattern
    label $w.pattern.label -text "Selection pattern:" -width 16 -anchor w
    entry $w.pattern.pattern
    $w.pattern.pattern insert 0 $fsBox(pattern)
    menubutton $w.pattern.patterns -text "\u25bc" -menu $w.pattern.patterns.menu -relief raised
    menu $w.pattern.patterns.menu -tearoff 0
    pack $w.pattern.label -side left
    pack $w.pattern.patterns -side right
    pack $w.pattern.pattern -side left -fill x -expand 1

    frame $w.files
    scrollbar $w.files.vscroll -command [list $w.files.files yview]
    listbox $w.files.files -height 6 -exportselection 0 -selectmode browse \
        -yscrollcommand [list $w.files.vscroll set]
    set side [expr {$fsBox(scrollSide) eq "right" ? "right" : "left"}]
    pack $w.files.vscroll -side $side -fill y
    pack $w.files.files -side left -fill both -expand 1

    frame $w.file
    label $w.file.label -text "Filename:" -width 16 -anchor w
    entry $w.file.file
    pack $w.file.label -side left
    pack $w.file.file -side left -fill x -expand 1

    frame $w.buttons
    button $w.buttons.ok -text OK -command [list FSBoxOk $w $actionOk]
    button $w.buttons.rescan -text Rescan -command [list FSBoxRescan $w]
    button $w.buttons.cancel -text Cancel -command [list FSBoxCancel $w $actionCancel]
    pack $w.buttons.ok $w.buttons.rescan $w.buttons.cancel -side left -expand 1 -padx 5 -pady 5

    pack $w.message -side top -fill x -padx 5
    pack $w.buttons -side bottom -fill x
    pack $w.file -side bottom -fill x -padx 5
    pack $w.path $w.pattern -side top -fill x -padx 5
    pack $w.files -side top -fill both -expand 1 -padx 5 -pady 3

    FSBoxStyle $w
    FSBoxPatternMenu $w {}

    bind $w.path.path <Return> [list FSBoxPathReturn $w]
    bind $w.path.path <Tab> "[list FSBoxTab $w $w.path.path]; break"
    bind $w.file.file <Return> [list FSBoxOk $w $actionOk]
    bind $w.file.file <Tab> "[list FSBoxTab $w $w.file.file]; break"
    bind $w.pattern.pattern <Return> [list FSBoxRescan $w]
    bind $w.files.files <<ListboxSelect>> [list FSBoxClick $w]
    bind $w.files.files <Double-Button-1> [list FSBoxDouble $w %y $actionOk]

    set x [expr {max(([winfo screenwidth $w] - 350) / 2, 0)}]
    set y [expr {max(([winfo screenheight $w] - 300) / 2, 0)}]
    wm geometry $w 350x300+$x+$y
    wm deiconify $w
}

# Applies the non-empty colour and font settings.
proc FSBoxStyle {w} {
    global fsBox
    set plain {background foreground font}
    set active {background foreground font activeBackground activeForeground}
    set targets [list $w $plain $w.message $plain \
        $w.path.label $plain $w.path.path $plain $w.path.paths $active \
        $w.pattern.label $plain $w.pattern.pattern $plain $w.pattern.patterns $active \
        $w.files.files $plain $w.file.label $plain $w.file.file $plain \
        $w.buttons.ok $active $w.buttons.rescan $active $w.buttons.cancel $active]
    foreach {widget keys} $targets {
        foreach key $keys {
            if {$fsBox($key) ne ""} {
                catch {$widget configure -[string tolower $key] $fsBox($key)}
            }
        }
    }
    foreach {key option} {scrollBackground -troughcolor scrollForeground -background
            scrollActiveForeground -activebackground} {
        if {$fsBox($key) ne ""} {
            catch {$w.files.vscroll configure $option $fsBox($key)}
        }
    }
}

# Full path of entry `name` of directory `dir`, without tilde expansion of
# the entry's own name.
proc FSBoxJoin {dir name} {
    set trimmed [string trimright $dir /]
    return $trimmed/$name
}

# The names of directory `dir` (hidden ones too when `hidden` is set),
# sorted, without "." and "..".
proc FSBoxNames {dir hidden} {
    set names [glob -nocomplain -tails -directory $dir *]
    if {$hidden} {
        lappend names {*}[glob -nocomplain -tails -directory $dir .*]
    }
    set result {}
    foreach name $names {
        if {[string match ./* $name]} {
            set name [string range $name 2 end]
        }
        if {$name ne "." && $name ne ".."} {
            lappend result $name
        }
    }
    return [lsort -unique $result]
}

# Lists directory `path` in the box. A path that names a file lists its
# directory and takes the file as the file name; a path that does not exist
# is shortened to its nearest existing parent.
proc FSBoxList {path} {
    global fsBox
    set w .fsBox
    if {![winfo exists $w]} {
        return
    }
    if {$path eq ""} {
        set path [pwd]
    }
    if {![IsADir $path] && [IsAFile $path]} {
        $w.file.file delete 0 end
        $w.file.file insert 0 [file tail $path]
        set path [file dirname $path]
    }
    while {![IsADir $path]} {
        set parent [file dirname $path]
        if {$parent eq $path} {
            set path [pwd]
            break
        }
        set path $parent
    }
    set fsBox(internalPath) $path
    $w.path.path delete 0 end
    $w.path.path insert 0 $path

    set pattern [$w.pattern.pattern get]
    if {$pattern eq ""} {
        set pattern *
    }
    set fsBox(pattern) $pattern
    set lb $w.files.files
    $lb delete 0 end
    set fsBox(entries) {}
    if {[file normalize $path] ne "/"} {
        $lb insert end ../
        lappend fsBox(entries) ..
    }
    foreach name [FSBoxNames $path $fsBox(all)] {
        set full [FSBoxJoin $path $name]
        set isDir [IsADir $full]
        if {!$isDir && ![string match $pattern $name]} {
            continue
        }
        $lb insert end $name[FSBoxMark $full $isDir]
        lappend fsBox(entries) $name
    }
    if {$fsBox(extensions)} {
        FSBoxScanExtensions $w
    }
}

# The type mark of a listed entry, as ls -F shows it.
proc FSBoxMark {full isDir} {
    if {[IsASymlink $full]} {
        return @
    }
    if {$isDir} {
        return /
    }
    if {[IsAFile $full] && [file executable $full]} {
        return *
    }
    return ""
}

proc FSBoxRescan {w} {
    FSBoxList [$w.path.path get]
}

# Return in the path entry lists that directory and moves on to the file name.
proc FSBoxPathReturn {w} {
    FSBoxEnter [$w.path.path get]
    focus $w.file.file
}

# Enters directory `dir` and remembers it in the recent-directories menu.
proc FSBoxEnter {dir} {
    global fsBox
    FSBoxList $dir
    set dir $fsBox(internalPath)
    set history [lsearch -all -inline -exact -not $fsBox(history) $dir]
    set fsBox(history) [lrange [linsert $history 0 $dir] 0 9]
    set menu .fsBox.path.paths.menu
    if {[winfo exists $menu]} {
        $menu delete 0 end
        foreach d $fsBox(history) {
            $menu add command -label $d -command [list FSBoxEnter $d]
        }
    }
}

# The real name of listbox line `index` ("" for none).
proc FSBoxEntryName {index} {
    global fsBox
    if {![string is integer -strict $index] || $index < 0 || $index >= [llength $fsBox(entries)]} {
        return ""
    }
    return [lindex $fsBox(entries) $index]
}

# A click on a file puts its name into the file name entry.
proc FSBoxClick {w} {
    global fsBox
    set name [FSBoxEntryName [lindex [$w.files.files curselection] 0]]
    if {$name eq "" || $name eq ".."} {
        return
    }
    if {[IsADir [FSBoxJoin $fsBox(internalPath) $name]]} {
        return
    }
    $w.file.file delete 0 end
    $w.file.file insert 0 $name
}

# A double click enters a directory (".." goes up) or selects a file.
proc FSBoxDouble {w y actionOk} {
    global fsBox
    set name [FSBoxEntryName [$w.files.files nearest $y]]
    if {$name eq ""} {
        return
    }
    set dir $fsBox(internalPath)
    if {$name eq ".."} {
        FSBoxEnter [file dirname [file normalize $dir]]
        return
    }
    set full [FSBoxJoin $dir $name]
    if {[IsADir $full]} {
        FSBoxEnter $full
        return
    }
    $w.file.file delete 0 end
    $w.file.file insert 0 $name
    FSBoxOk $w $actionOk
}

# Tab completes the name in `entry` to the longest common prefix of the
# matching directory entries; a completed directory is entered.
proc FSBoxTab {w entry} {
    global fsBox
    set text [$entry get]
    set first [string index $text 0]
    if {$entry eq "$w.path.path" || $first eq "/" || $first eq "~"} {
        set base ""
    } else {
        set base $fsBox(internalPath)
    }
    if {$text eq "" || [string index $text end] eq "/"} {
        set dirPart $text
        set prefix ""
    } else {
        set dirPart [file dirname $text]
        set prefix [file tail $text]
        if {$dirPart eq "."} {
            set dirPart ""
        } elseif {$dirPart ne "/"} {
            append dirPart /
        }
    }
    set dir [expr {$base eq "" ? $dirPart : [FSBoxJoin $base $dirPart]}]
    if {$dir eq ""} {
        set dir [pwd]
    }
    set hidden [expr {$fsBox(all) || [string index $prefix 0] eq "."}]
    set matches {}
    foreach name [FSBoxNames $dir $hidden] {
        if {[string equal -length [string length $prefix] $prefix $name]} {
            lappend matches $name
        }
    }
    if {[llength $matches] == 0} {
        bell
        return
    }
    set common [FSBoxCommonPrefix $matches]
    set full [FSBoxJoin $dir $common]
    if {[llength $matches] == 1 && [IsADir $full]} {
        FSBoxEnter $full
        if {$entry eq "$w.file.file"} {
            $entry delete 0 end
        } else {
            focus $w.file.file
        }
        return
    }
    $entry delete 0 end
    $entry insert 0 $dirPart$common
    $entry icursor end
}

proc FSBoxCommonPrefix {names} {
    set common [lindex $names 0]
    foreach name [lrange $names 1 end] {
        set n 0
        set max [expr {min([string length $common], [string length $name])}]
        while {$n < $max && [string index $common $n] eq [string index $name $n]} {
            incr n
        }
        set common [string range $common 0 [expr {$n - 1}]]
    }
    return $common
}

# Offers the extensions of the listed files as patterns.
proc FSBoxScanExtensions {w} {
    global fsBox
    set found {}
    foreach name $fsBox(entries) {
        set ext [file extension $name]
        if {$ext ne "" && $ext ne $name
                && ![IsADir [FSBoxJoin $fsBox(internalPath) $name]]} {
            lappend found *$ext
        }
    }
    FSBoxPatternMenu $w [lsort -unique $found]
}

proc FSBoxPatternMenu {w patterns} {
    set menu $w.pattern.patterns.menu
    $menu delete 0 end
    $menu add command -label "Scan extensions" -command [list FSBoxScanExtensions $w]
    $menu add separator
    foreach p [linsert $patterns 0 *] {
        $menu add command -label $p -command [list FSBoxSetPattern $w $p]
    }
}

proc FSBoxSetPattern {w pattern} {
    $w.pattern.pattern delete 0 end
    $w.pattern.pattern insert 0 $pattern
    FSBoxRescan $w
}

# OK (or Return in the file name entry): takes the path and file name.
proc FSBoxOk {w actionOk} {
    global fsBox
    set fsBox(path) [$w.path.path get]
    set fsBox(name) [$w.file.file get]
    if {[IsADir $fsBox(path)]} {
        set fsBox(internalPath) $fsBox(path)
    }
    set fsBox(button) 0
    catch {grab release $w}
    destroy $w
    if {$actionOk ne ""} {
        uplevel #0 $actionOk
    }
}

proc FSBoxCancel {w actionCancel} {
    global fsBox
    set fsBox(button) 1
    catch {grab release $w}
    destroy $w
    if {$actionCancel ne ""} {
        uplevel #0 $actionCancel
    }
}
