/*
 * Draws the window's icons at run time into static XBM byte arrays and hands them to Tk by name.
 * Canvas32 wraps one array with pixel, rectangle, triangle, circle and digit primitives, which OR
 * bits in and clip at the edges. draw_skip builds the next and prev skip icons from those
 * primitives. draw_all fills every array on the first call of builtin_bitmaps(), and
 * define_builtin_bitmaps() then registers each table entry up to the null one.
 */
#include "main/Bitmaps.h"

#include <tk.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {
constexpr int kSize = 32;
// Each row of a 32-pixel icon takes 4 bytes, so each 32 x 32 array below holds 32 * 4 = 128 bytes.
constexpr int kRowBytes = kSize / 8;

// A 32 x 32 drawing surface in XBM layout.
struct Canvas32 {
    unsigned char* bits;
    bool mirrored = false;  // draws with x reflected (prev_ icons)

    void dot(int x, int y) {
        // Mirroring comes before clipping: with mirrored set, x = 4 lands at 27.
        if (mirrored) x = kSize - 1 - x;
        if (x < 0 || y < 0 || x >= kSize || y >= kSize) return;
        // Row y starts at byte y * 4; pixel x = 10 sets bit 2 of byte 1 of that row.
        bits[y * kRowBytes + x / 8] |= static_cast<unsigned char>(1u << (x % 8));
    }
    // Both corners are inclusive: rect(28, 8, 29, 23) fills 2 x 16 pixels.
    void rect(int x0, int y0, int x1, int y1) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) dot(x, y);
    }
    // Triangle with its base on the vertical line x0 (from y0 to y1),
    // pointing right to x1.
    void arrow(int x0, int y0, int y1, int x1) {
        int half = (y1 - y0) / 2;
        for (int y = y0; y <= y1; ++y) {
            int d = std::abs(y - (y0 + half));
            // A row's reach shrinks linearly with its distance d from the middle row. For play,
            // arrow(9, 6, 25, 24): half = 9, row 15 reaches x = 24, row 6 only x = 9, and row 25
            // gives 9 + 15 * -1 / 9 = 8, so it draws nothing. Without the half == 0 case, y0 == y1
            // would divide by zero.
            int reach = x0 + (x1 - x0) * (half - d) / (half == 0 ? 1 : half);
            for (int x = x0; x <= reach; ++x) dot(x, y);
        }
    }
    void disc(int cx, int cy, int r, bool filled) {
        for (int y = cy - r; y <= cy + r; ++y)
            for (int x = cx - r; x <= cx + r; ++x) {
                int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                // Filled discs take every pixel with d2 <= r * r; outlines keep only the ring from
                // (r - 1)^2 up, for example 36 to 49 for the clock face's r = 7.
                if (d2 <= r * r && (filled || d2 >= (r - 1) * (r - 1))) dot(x, y);
            }
    }
    // A digit of a 3 x 5 font, each font pixel drawn as 2 x 2.
    void digit(int n, int x0, int y0) {
        static const char* const font[10] = {"111101101101111", "010110010010111", "111001111100111",
                                             "111001111001111", "101101111001001", "111100111001111",
                                             "111100111101111", "111001001001001", "111101111101111",
                                             "111101111001111"};
        // Each string lists the 15 font pixels row by row, three per row, so i % 3 is the column
        // and i / 3 the row. A digit covers 6 x 10 pixels, and n must be 0..9.
        for (int i = 0; i < 15; ++i)
            if (font[n][i] == '1') rect(x0 + (i % 3) * 2, y0 + (i / 3) * 2, x0 + (i % 3) * 2 + 1, y0 + (i / 3) * 2 + 1);
    }
};

enum class Symbol { Speaker, Index, SyncUnit, Time, Blank };

// Skip icons: a symbol on one side and an arrow against a bar on the other.
// The prev_ variant is the mirror image, but the symbol keeps its reading
// direction (digits are never mirrored).
void draw_skip(unsigned char* bits, Symbol sym, int level, bool prev) {
    // The arrow and bar are mirrored for prev, but the symbol canvas s never is. For next, the
    // arrow spans x 19..27 with the bar at 28..29; mirrored, they take 12..4 and 3..2.
    Canvas32 c{bits, prev};
    c.arrow(19, 8, 23, 27);
    c.rect(28, 8, 29, 23);
    Canvas32 s{bits, false};
    int x = prev ? 15 : 1;  // symbol area: 16 pixels wide, on the side away from the arrow
    switch (sym) {
        case Symbol::Speaker:
            s.rect(x + 1, 12, x + 4, 19);
            // The cone gains one row at each end every two columns: i = 0 spans rows 11..20, and i
            // = 6 spans rows 8..23.
            for (int i = 0; i < 7; ++i) s.rect(x + 5 + i, 12 - i / 2 - 1, x + 5 + i, 19 + i / 2 + 1);
            break;
        case Symbol::Index:
            s.rect(x + 1, 6, x + 2, 25);  // flag pole
            s.arrow(x + 3, 6, 12, x + 9);
            // The level digit takes x + 8..x + 13 and rows 15..24, below the flag, which ends at
            // row 12.
            s.digit(level, x + 8, 15);
            break;
        case Symbol::SyncUnit:
            s.rect(x + 1, 8, x + 2, 23);
            s.rect(x + 12, 8, x + 13, 23);
            s.rect(x + 1, 15, x + 13, 16);
            s.rect(x + 5, 11, x + 9, 20);
            break;
        case Symbol::Time:
            s.disc(x + 7, 16, 7, false);
            s.rect(x + 7, 11, x + 7, 16);
            s.rect(x + 7, 16, x + 11, 16);
            break;
        case Symbol::Blank:
            s.rect(x + 1, 10, x + 2, 21);
            s.rect(x + 12, 10, x + 13, 21);
            for (int i = x + 4; i <= x + 10; i += 3) s.dot(i, 21);
            break;
    }
}

// These arrays are static storage and so start zeroed; draw_all only sets bits.
unsigned char led_bits[8];
unsigned char play_bits[128], rec_bits[128], stop_bits[128];
unsigned char goto_end_bits[128], goto_start_bits[128], ff_bits[128], rew_bits[128];
unsigned char next_speaker_bits[128], next_index_1_bits[128], next_index_2_bits[128], next_index_3_bits[128],
    next_index_4_bits[128], next_index_5_bits[128], next_ts_bits[128], next_time_bits[128], next_blank_bits[128];
unsigned char prev_speaker_bits[128], prev_index_1_bits[128], prev_index_2_bits[128], prev_index_3_bits[128],
    prev_index_4_bits[128], prev_index_5_bits[128], prev_ts_bits[128], prev_time_bits[128], prev_blank_bits[128];

// The pointers are fixed when the program loads, and draw_all fills the pixels behind them. The
// null entry ends every walk over the table.
const BuiltinBitmap kTable[] = {
    {"bmp_led", 8, 8, led_bits},
    {"bmp_play", 32, 32, play_bits},
    {"bmp_rec", 32, 32, rec_bits},
    {"bmp_stop", 32, 32, stop_bits},
    {"bmp_goto_end", 32, 32, goto_end_bits},
    {"bmp_goto_start", 32, 32, goto_start_bits},
    {"bmp_ff", 32, 32, ff_bits},
    {"bmp_rew", 32, 32, rew_bits},
    {"bmp_next_speaker", 32, 32, next_speaker_bits},
    {"bmp_next_index_1", 32, 32, next_index_1_bits},
    {"bmp_next_index_2", 32, 32, next_index_2_bits},
    {"bmp_next_index_3", 32, 32, next_index_3_bits},
    {"bmp_next_index_4", 32, 32, next_index_4_bits},
    {"bmp_next_index_5", 32, 32, next_index_5_bits},
    {"bmp_next_ts", 32, 32, next_ts_bits},
    {"bmp_next_time", 32, 32, next_time_bits},
    {"bmp_next_blank", 32, 32, next_blank_bits},
    {"bmp_prev_speaker", 32, 32, prev_speaker_bits},
    {"bmp_prev_index_1", 32, 32, prev_index_1_bits},
    {"bmp_prev_index_2", 32, 32, prev_index_2_bits},
    {"bmp_prev_index_3", 32, 32, prev_index_3_bits},
    {"bmp_prev_index_4", 32, 32, prev_index_4_bits},
    {"bmp_prev_index_5", 32, 32, prev_index_5_bits},
    {"bmp_prev_ts", 32, 32, prev_ts_bits},
    {"bmp_prev_time", 32, 32, prev_time_bits},
    {"bmp_prev_blank", 32, 32, prev_blank_bits},
    {nullptr, 0, 0, nullptr},
};

void draw_all() {
    // Every primitive ORs bits in, so this guard saves repeated work; a second pass would not
    // change any pixel.
    static bool drawn = false;
    if (drawn) return;
    drawn = true;
    for (int y = 1; y <= 6; ++y) led_bits[y] = 0x7E;  // 6 x 6 square, rows and columns 1..6

    Canvas32{play_bits}.arrow(9, 6, 25, 24);
    Canvas32{rec_bits}.disc(16, 16, 9, true);
    Canvas32{stop_bits}.rect(8, 8, 23, 23);
    for (bool mirror : {false, true}) {
        unsigned char* ff = mirror ? rew_bits : ff_bits;
        Canvas32{ff, mirror}.arrow(4, 8, 23, 15);
        Canvas32{ff, mirror}.arrow(16, 8, 23, 27);
        unsigned char* end = mirror ? goto_start_bits : goto_end_bits;
        Canvas32{end, mirror}.arrow(7, 7, 24, 22);
        Canvas32{end, mirror}.rect(23, 7, 25, 24);
    }
    for (bool prev : {false, true}) {
        draw_skip(prev ? prev_speaker_bits : next_speaker_bits, Symbol::Speaker, 0, prev);
        draw_skip(prev ? prev_ts_bits : next_ts_bits, Symbol::SyncUnit, 0, prev);
        draw_skip(prev ? prev_time_bits : next_time_bits, Symbol::Time, 0, prev);
        draw_skip(prev ? prev_blank_bits : next_blank_bits, Symbol::Blank, 0, prev);
        unsigned char* idx[5] = {next_index_1_bits, next_index_2_bits, next_index_3_bits, next_index_4_bits,
                                 next_index_5_bits};
        unsigned char* pidx[5] = {prev_index_1_bits, prev_index_2_bits, prev_index_3_bits, prev_index_4_bits,
                                  prev_index_5_bits};
        // Level i + 1 draws the digits 1..5, matching the names index_1..index_5.
        for (int i = 0; i < 5; ++i) draw_skip(prev ? pidx[i] : idx[i], Symbol::Index, i + 1, prev);
    }
}
}  // namespace

// Drawing on the first call makes the bits complete before any caller reads them.
const BuiltinBitmap* builtin_bitmaps() {
    draw_all();
    return kTable;
}

int define_builtin_bitmaps(Tcl_Interp* interp) {
    // Stops at the first failure; bitmaps defined before it are not undone here.
    for (const BuiltinBitmap* b = builtin_bitmaps(); b->name != nullptr; ++b)
        if (Tk_DefineBitmap(interp, b->name, b->bits, b->width, b->height) != TCL_OK) return TCL_ERROR;
    return TCL_OK;
}
