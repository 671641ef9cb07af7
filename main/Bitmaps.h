#pragma once
// The built-in bitmaps of the main window (LED, transport and skip icons).

#include <tcl.h>

// Defines the 26 bitmaps bmp_led, bmp_play, ... in the toolkit's bitmap
// table. Only valid once the toolkit is initialised. Returns TCL_OK or
// TCL_ERROR with the toolkit's reason in the interpreter result.
int define_builtin_bitmaps(Tcl_Interp* interp);

// Name, size and bits of one built-in bitmap (XBM layout: rows padded to
// whole bytes, bit 0 is the leftmost pixel).
struct BuiltinBitmap {
    const char* name;
    int width;
    int height;
    const unsigned char* bits;
};
// The table, in definition order; ends with a null name.
const BuiltinBitmap* builtin_bitmaps();
