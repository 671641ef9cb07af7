# num_display.tcl -- the seven-segment time display of the main window.
#
# The display is one canvas showing hh:mm:ss with six seven-segment digits,
# two colons and a minus bar. The engine's session clock redraws it through
# SetNumDisplay whenever the displayed second changes.

# Path of the display canvas; the engine reads it on every redraw.
set num_display ""
# The displayed time, shown by other windows too.
set curr_time "00:00:00"

# Seven-segment font: num_disp_values(d,s) is 1 when segment s of value d is
# lit. Segments: 1 top, 2 upper left, 3 lower left, 4 bottom, 5 lower right,
# 6 upper right, 7 middle. Values 0..9 are the digits, 10..15 the hexadecimal
# letters A b C d E F, 16 is blank.
foreach {digit segments} {
    0 {1 1 1 1 1 1 0}
    1 {0 0 0 0 1 1 0}
    2 {1 0 1 1 0 1 1}
    3 {1 0 0 1 1 1 1}
    4 {0 1 0 0 1 1 1}
    5 {1 1 0 1 1 0 1}
    6 {1 1 1 1 1 0 1}
    7 {1 0 0 0 1 1 0}
    8 {1 1 1 1 1 1 1}
    9 {1 1 0 1 1 1 1}
    10 {1 1 1 0 1 1 1}
    11 {0 1 1 1 1 0 1}
    12 {1 1 1 1 0 0 0}
    13 {0 0 1 1 1 1 1}
    14 {1 1 1 1 0 0 1}
    15 {1 1 1 0 0 0 1}
    16 {0 0 0 0 0 0 0}
} {
    for {set s 1} {$s <= 7} {incr s} {
        set num_disp_values($digit,$s) [lindex $segments [expr {$s - 1}]]
    }
}
unset digit segments s

# Forgets what the display shows, so that the next SetNumDisplay redraws
# every segment, the digit values and the sign.
proc num_disp_forget {} {
    global num_disp_curr_value
    for {set j 1} {$j <= 6} {incr j} {
        for {set s 1} {$s <= 8} {incr s} {
            set num_disp_curr_value($j,$s) -1
        }
    }
    set num_disp_curr_value(7,1) -1
}
num_disp_forget

# Creates the display canvas <root>.num_display once and returns its path
# (also stored in num_display). w is the segment length, h the segment
# thickness, offset the gap between segments, u a unit suffix for every
# coordinate (empty: pixels). The items are created in a fixed order so that
# their identifiers are known: segments 1..7 of digit 1 are items 1..7, of
# digit 2 items 8..14, ..., of digit 6 items 36..42; the colon dots are
# 43..46 and the minus bar is 47.
proc NumDisplay {{root ""} {w 14} {h 4} {offset 1} {u ""}} {
    global num_display
    if {$num_display ne "" && [winfo exists $num_display]} {
        puts "NumDisplay already exists."
        return
    }
    set c $root.num_display
    set height [expr {2 * $w + 4 * $offset + 2 * $h}]
    set width [expr {4 * $h + 6 * (2 * $offset + $w) + 5 * ($offset + $h) + 2 * $h}]
    canvas $c -width $width$u -height $height$u -highlightthickness 0 -borderwidth 0

    # Digit cells are 2 offset + w wide, separated by offset + h; the sign
    # takes the first 4 h, a margin of 2 h closes the row.
    set cell [expr {2 * $offset + $w}]
    set mid [expr {$height / 2.0}]
    set x [expr {4 * $h}]
    for {set j 1} {$j <= 6} {incr j} {
        foreach points [num_disp_segments $x $cell $height $mid $w $h $offset] {
            $c create polygon [num_disp_units $points $u] -fill "" -outline ""
        }
        set x [expr {$x + $cell + $offset + $h}]
    }
    # The colons sit in the gaps after digits 2 and 4.
    foreach after_digit {2 4} {
        set gap_left [expr {4 * $h + $after_digit * $cell + ($after_digit - 1) * ($offset + $h)}]
        set cx [expr {$gap_left + ($offset + $h) / 2.0}]
        set r [expr {0.4 * $h}]
        foreach cy [list [expr {$height / 3.0}] [expr {2 * $height / 3.0}]] {
            set box [list [expr {$cx - $r}] [expr {$cy - $r}] [expr {$cx + $r}] [expr {$cy + $r}]]
            $c create oval [num_disp_units $box $u] -fill black -outline ""
        }
    }
    # The minus bar left of the first digit.
    set bar [list $h [expr {$mid - $h / 2.0}] [expr {3 * $h}] [expr {$mid - $h / 2.0}] \
                 [expr {3 * $h}] [expr {$mid + $h / 2.0}] $h [expr {$mid + $h / 2.0}]]
    $c create polygon [num_disp_units $bar $u] -fill "" -outline ""

    set num_display $c
    num_disp_forget
    SetNumDisplay $c 0 0 0 0 0 0 0
    return $c
}

# The seven segment polygons (in segment order) of the digit whose cell
# starts at x: slanted four-cornered bars, the middle one six-cornered.
proc num_disp_segments {x cell height mid w h offset} {
    set l $x
    set r [expr {$x + $cell}]
    set top 0
    set bottom $height
    set hh [expr {$h / 2.0}]
    set o $offset
    return [list \
        [list [expr {$l + $o}] $top [expr {$r - $o}] $top \
              [expr {$r - $o - $h}] [expr {$top + $h}] [expr {$l + $o + $h}] [expr {$top + $h}]] \
        [list $l [expr {$top + $o}] [expr {$l + $h}] [expr {$top + $o + $h}] \
              [expr {$l + $h}] [expr {$mid - $o - $hh}] $l [expr {$mid - $o}]] \
        [list $l [expr {$mid + $o}] [expr {$l + $h}] [expr {$mid + $o + $hh}] \
              [expr {$l + $h}] [expr {$bottom - $o - $h}] $l [expr {$bottom - $o}]] \
        [list [expr {$l + $o + $h}] [expr {$bottom - $h}] [expr {$r - $o - $h}] [expr {$bottom - $h}] \
              [expr {$r - $o}] $bottom [expr {$l + $o}] $bottom] \
        [list $r [expr {$mid + $o}] $r [expr {$bottom - $o}] \
              [expr {$r - $h}] [expr {$bottom - $o - $h}] [expr {$r - $h}] [expr {$mid + $o + $hh}]] \
        [list $r [expr {$top + $o}] $r [expr {$mid - $o}] \
              [expr {$r - $h}] [expr {$mid - $o - $hh}] [expr {$r - $h}] [expr {$top + $o + $h}]] \
        [list [expr {$l + $o}] $mid [expr {$l + $o + $h}] [expr {$mid - $hh}] \
              [expr {$r - $o - $h}] [expr {$mid - $hh}] [expr {$r - $o}] $mid \
              [expr {$r - $o - $h}] [expr {$mid + $hh}] [expr {$l + $o + $h}] [expr {$mid + $hh}]]]
}

# Appends the unit suffix to every coordinate.
proc num_disp_units {coords u} {
    if {$u eq ""} {
        return $coords
    }
    set out {}
    foreach v $coords {
        lappend out $v$u
    }
    return $out
}

# --- Called by the engine -------------------------------------------------
# The session clock (KivDisplay) evaluates
#   SetNumDisplay <canvas> <sign> <d1> .. <d6>
# whenever the displayed second changes, with the value of num_display as
# the canvas (empty until the main window exists). A failing evaluation ends
# the process, so this procedure catches its own errors.

# Shows sign and the six digit values d1..d6 (hours tens, hours, minutes
# tens, minutes, seconds tens, seconds); only segments whose state changes
# are redrawn. A value outside 0..16 is reported and shown blank. Any
# non-zero sign shows the minus bar: the engine passes 1 for a negative time,
# scripts may pass -1.
proc SetNumDisplay {{canvas ""} {sign 0} {d1 0} {d2 0} {d3 0} {d4 0} {d5 0} {d6 0}} {
    global curr_time
    set disp(1) $d1; set disp(2) $d2; set disp(3) $d3
    set disp(4) $d4; set disp(5) $d5; set disp(6) $d6
    set negative [expr {[string is double -strict $sign] && $sign != 0}]
    if {[catch {num_disp_draw $canvas $negative [array get disp]} msg]} {
        puts stderr "SetNumDisplay: $msg"
    }
    set curr_time "$d1$d2:$d3$d4:$d5$d6"
    if {$negative} {
        set curr_time "- $curr_time"
    }
    return
}

proc num_disp_draw {canvas negative disp_list} {
    global num_disp_values num_disp_curr_value
    if {$canvas eq "" || ![winfo exists $canvas]} {
        return
    }
    array set disp $disp_list
    for {set j 1} {$j <= 6} {incr j} {
        set value $disp($j)
        if {$value eq $num_disp_curr_value($j,8)} {
            continue
        }
        if {![string is integer -strict $value] || $value > 16 || $value < 0} {
            puts -nonewline "SetNumDisplay: value $disp($j) out of range!\n"
            flush stdout
            set value 16
        }
        set base [expr {($j - 1) * 7}]
        for {set s 1} {$s <= 7} {incr s} {
            set lit $num_disp_values($value,$s)
            if {$lit != $num_disp_curr_value($j,$s)} {
                $canvas itemconfigure [expr {$base + $s}] -fill [expr {$lit ? "black" : ""}]
                set num_disp_curr_value($j,$s) $lit
            }
        }
        set num_disp_curr_value($j,8) $disp($j)
    }
    if {$negative != $num_disp_curr_value(7,1)} {
        $canvas itemconfigure 47 -fill [expr {$negative ? "black" : ""}]
        set num_disp_curr_value(7,1) $negative
    }
}
