/*
 * Paints one strip per TimelineBins into an RgbImage sized by height_for, and maps between times
 * and pixel columns. render fills the background, then calls paint_strip for each non-null strip
 * up to kMaxStrips, and last draws the position line across all strips. paint_strip draws in this
 * order: strip background, gap shading, bars with their mark ticks, then the played band, so later
 * layers cover earlier ones. Bars and gaps are placed in the bins' own time window, while the
 * position and played range use the view's window.
 */
#include "report/TimelinePicture.h"

#include <algorithm>

namespace {

// Mark kinds in flag bit order; told apart by hue and by row.
constexpr Rgb kKindColours[TimelinePicture::kMarkKinds] = {
    {0, 150, 0},     // NEW_TS: new sync unit
    {235, 120, 0},   // NEW_SP: new speaker
    {150, 0, 200},   // NEW_FMT: new format
    {0, 170, 210},   // USER1
    {200, 170, 0},   // USER2
    {130, 70, 20},   // USER3
    {255, 80, 180},  // USER4
    {90, 90, 90},    // USER5
};

}  // namespace

// The clamp keeps plot_width() at 1 or more, which x_of, time_at and paint_strip divide by or size
// vectors with.
TimelinePicture::TimelinePicture(int width) : width_(std::clamp(width, kMinWidth, kMaxWidth)) {}

int TimelinePicture::height_for(int strips) const {
    // kStripHeight is 16+48+4 = 68, so 2 strips give 16 + 136 + 6 = 158 pixels.
    strips = std::clamp(strips, 1, kMaxStrips);
    return 2 * kMargin + strips * kStripHeight + (strips - 1) * kStripGap;
}

Rgb TimelinePicture::kind_colour(int kind) {
    // Kinds outside 0..7 get the bar colour.
    return kind >= 0 && kind < kMarkKinds ? kKindColours[kind] : kBar;
}

int TimelinePicture::x_of(uint32_t ts, uint32_t start_ms, uint32_t end_ms) const {
    // An empty or reversed window, or a time at or before its start, maps to the first column.
    if (end_ms <= start_ms || ts <= start_ms) return kMargin;
    // 64-bit product, so offset times width cannot overflow. For example, with width 100 and
    // window 0..1000, ts 999 gives 99. Any ts past the end clamps to 99 as well.
    const uint64_t col =
        static_cast<uint64_t>(ts - start_ms) * static_cast<uint64_t>(plot_width()) / (end_ms - start_ms);
    return kMargin + static_cast<int>(std::min<uint64_t>(col, static_cast<uint64_t>(plot_width() - 1)));
}

uint32_t TimelinePicture::time_at(int x, uint32_t start_ms, uint32_t end_ms) const {
    // The start of the column's slice of time, so that x_of(time_at(x)) == x.
    if (end_ms <= start_ms) return start_ms;
    const int col = std::clamp(x - kMargin, 0, plot_width() - 1);
    const uint64_t span = end_ms - start_ms;
    // The division rounds up. With width 100 and span 250, column 1 gives ceil(2.5) = 3, and
    // x_of(3) = 300/250 = 1.
    return start_ms + static_cast<uint32_t>((static_cast<uint64_t>(col) * span + plot_width() - 1) / plot_width());
}

RgbImage TimelinePicture::render(const std::vector<const TimelineBins*>& strips, const TimelineView& view) const {
    // Strips past kMaxStrips are dropped. A null entry keeps its slot but leaves it plain
    // background.
    const int count = static_cast<int>(std::min<size_t>(strips.size(), kMaxStrips));
    RgbImage image(width_, height_for(count), kBackground);
    for (int i = 0; i < count; ++i)
        if (strips[i] != nullptr) paint_strip(&image, i, *strips[i], view);
    // The line is one pixel wide and runs from the top margin to the bottom margin, crossing
    // strips and the gaps between them.
    if (view.position_ms >= 0 && view.end_ms > view.start_ms) {
        const int x =
            x_of(static_cast<uint32_t>(std::min<int64_t>(view.position_ms, UINT32_MAX)), view.start_ms, view.end_ms);
        image.fill(x, kMargin, x + 1, image.height - kMargin, kPosition);
    }
    return image;
}

void TimelinePicture::paint_strip(RgbImage* image, int strip, const TimelineBins& bins,
                                  const TimelineView& view) const {
    const int left = kMargin;
    const int pw = plot_width();
    // The strip background goes in before the early return, so a medium with no bins still shows
    // as an empty strip.
    image->fill(left, strip_top(strip), left + pw, strip_top(strip) + kStripHeight, kStripBackground);
    const uint32_t start = bins.start_ms(), end = bins.end_ms();
    const int n = bins.bin_count();
    if (n == 0 || end <= start) return;

    // Gaps: the columns strictly between the records around the silence.
    for (const TimelineGap& g : bins.gaps()) {
        // Shading starts one column after the record before the silence, or at the plot's left
        // edge when the gap began before the window. It ends before the column of the next record,
        // or at the right edge when the gap runs past the window. Records in columns 10 and 15
        // shade columns 11 to 14.
        const int x0 = x_of(std::max(g.start, start), start, end) + (g.start >= start ? 1 : 0);
        const int x1 = g.end > end ? left + pw : x_of(g.end, start, end);
        image->fill(x0, bar_top(strip), x1, bar_bottom(strip), kGap);
    }

    // Bars: each bin over its columns; a column shows its fullest bin.
    std::vector<uint64_t> column(static_cast<size_t>(pw), 0);
    std::vector<uint8_t> kinds(static_cast<size_t>(pw), 0);
    for (int b = 0; b < n; ++b) {
        const uint64_t v = view.show_bytes ? bins.bytes()[b] : bins.packets()[b];
        // Bin b covers columns [b*pw/n, (b+1)*pw/n), and always at least one. With pw 100 and n
        // 50, bin 3 covers columns 6 and 7. With n 300, bins 0 to 2 all land in column 0, which
        // keeps their maximum and the OR of their mark bits.
        const int c0 = static_cast<int>(static_cast<int64_t>(b) * pw / n);
        const int c1 = std::max(c0 + 1, static_cast<int>(static_cast<int64_t>(b + 1) * pw / n));
        for (int c = c0; c < c1 && c < pw; ++c) {
            column[c] = std::max(column[c], v);
            kinds[c] |= bins.mark_kinds()[b];
        }
    }
    const uint64_t fullest = *std::max_element(column.begin(), column.end());
    for (int c = 0; c < pw; ++c) {
        if (column[c] > 0) {
            // Rounded up and at least 1 pixel. With fullest 1000 and kBarHeight 48, a value of 10
            // gives 1 pixel and 500 gives 24. It is only reached when the column is above 0, so
            // fullest is never 0 here.
            const int h = static_cast<int>(std::max<uint64_t>(1, (column[c] * kBarHeight + fullest - 1) / fullest));
            image->fill(left + c, bar_bottom(strip) - h, left + c + 1, bar_bottom(strip), kBar);
        }
        // Mark ticks are drawn for each set bit whether or not the column has a bar.
        for (int k = 0; k < kMarkKinds; ++k)
            if (kinds[c] & (1u << k))
                image->fill(left + c, mark_row_top(strip, k), left + c + 1, mark_row_top(strip, k) + kMarkRow,
                            kKindColours[k]);
    }

    // The played band uses the view's window. Adding 1 to x1 makes the end column inclusive, so a
    // zero-length range still shows one column.
    if (view.played_from_ms >= 0 && view.played_to_ms >= view.played_from_ms && view.end_ms > view.start_ms) {
        auto x = [&](int64_t ms) {
            return x_of(static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX)), view.start_ms, view.end_ms);
        };
        const int x0 = x(view.played_from_ms);
        const int x1 = x(view.played_to_ms);
        image->fill(x0, played_top(strip), x1 + 1, played_top(strip) + kPlayedBand, kPlayed);
    }
}
