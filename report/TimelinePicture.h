#pragma once
// The timeline of a session as a picture: one strip per medium, drawn from
// that medium's TimelineBins, for reports, for the timeline window and for
// tests. No toolkit: it paints into an RgbImage.
//
// Layout, top to bottom, with kMargin around everything and kStripGap
// between strips; every strip spans the plot width (width - 2 kMargin), one
// pixel column per bin when the bins were read with plot_width() bins:
//   mark band   8 rows of kMarkRow pixels, one row per index mark kind
//               (NEW_TS, NEW_SP, NEW_FMT, USER1 ... USER5, top to bottom);
//               a tick in the kind's colour in every column with that mark
//   bar area    kBarHeight pixels: activity bars (packets, or bytes) from
//               the bottom, scaled to the strip's fullest bin; a bin with
//               any activity is at least one pixel high. Silent gaps are
//               shaded between the columns of the records around them
//   played band kPlayedBand pixels, filled over the played range
// and a vertical line at the current position through all strips.

#include <cstdint>
#include <vector>

#include "report/RgbImage.h"
#include "storage/TimelineBins.h"

// What to show besides the activity; times in ms of the recording.
struct TimelineView {
    uint32_t start_ms = 0;
    uint32_t end_ms = 0;
    bool show_bytes = false;      // bars of bytes instead of packets
    int64_t position_ms = -1;     // current position; below 0: none
    int64_t played_from_ms = -1;  // played range; below 0: none
    int64_t played_to_ms = -1;
};

class TimelinePicture {
public:
    static constexpr int kMargin = 8;
    static constexpr int kMarkRow = 2;
    static constexpr int kMarkKinds = 8;
    static constexpr int kMarkBand = kMarkKinds * kMarkRow;
    static constexpr int kBarHeight = 48;
    static constexpr int kPlayedBand = 4;
    static constexpr int kStripHeight = kMarkBand + kBarHeight + kPlayedBand;
    static constexpr int kStripGap = 6;
    static constexpr int kMinWidth = 2 * kMargin + 1;
    static constexpr int kMaxWidth = 16384;
    // Strips drawn at most (a session has a handful of media).
    static constexpr int kMaxStrips = 64;

    static constexpr Rgb kBackground{255, 255, 255};
    static constexpr Rgb kStripBackground{242, 244, 247};
    static constexpr Rgb kBar{40, 80, 140};
    static constexpr Rgb kGap{205, 205, 205};
    static constexpr Rgb kPosition{230, 0, 0};
    static constexpr Rgb kPlayed{80, 190, 120};

    // width is clamped to [kMinWidth, kMaxWidth].
    explicit TimelinePicture(int width);

    int width() const { return width_; }
    int plot_width() const { return width_ - 2 * kMargin; }
    // Height of a picture of that many strips (at least 1, at most kMaxStrips).
    int height_for(int strips) const;

    // Paints the media of `strips` (each read for the view's window, best
    // with plot_width() bins; the first kMaxStrips) with the view's
    // position and played range.
    RgbImage render(const std::vector<const TimelineBins*>& strips, const TimelineView& view) const;

    // Geometry, for tests and for turning a click into a time: x_of gives
    // the column of a time, time_at the first ms of a column's slice (so
    // that x_of(time_at(x)) == x while a column holds at least one ms).
    int x_of(uint32_t ts, uint32_t start_ms, uint32_t end_ms) const;
    uint32_t time_at(int x, uint32_t start_ms, uint32_t end_ms) const;
    static int strip_top(int strip) { return kMargin + strip * (kStripHeight + kStripGap); }
    static int mark_row_top(int strip, int kind) { return strip_top(strip) + kind * kMarkRow; }
    static int bar_top(int strip) { return strip_top(strip) + kMarkBand; }
    static int bar_bottom(int strip) { return bar_top(strip) + kBarHeight; }  // first row below the bars
    static int played_top(int strip) { return bar_bottom(strip); }
    // Colour of index mark kind k (bit k of the flags: 0 NEW_TS ... 7 USER5).
    static Rgb kind_colour(int kind);

private:
    void paint_strip(RgbImage* image, int strip, const TimelineBins& bins, const TimelineView& view) const;

    int width_;
};
