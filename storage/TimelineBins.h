#pragma once
// The activity of one medium over time, from its index file alone (the data
// file is never opened): packets and bytes per bin for a window of the
// recording, the index marks in it, and the silent gaps. This is what the
// timeline draws; it has to be quick for a whole day's recording, so the
// index is read sequentially in large blocks, and a window that starts
// later is found by a binary search over the records' time stamps.
//
// A bin is a slice [start + i * w, start + (i + 1) * w) of the window with
// w = (end - start) / bins; a record at time t in [start, end] falls into
// bin (t - start) * bins / (end - start) (the last record of a window that
// ends at the recording's length belongs to the last bin). Every record
// counts as a packet except time marks (channel 6); bytes are the stored
// payload lengths. A gap is a pair of consecutive records (time marks
// included: the end mark says until when the recorder listened) that lie
// at least `gap_ms` apart and overlap the window.

#include <cstdint>
#include <string>
#include <vector>

#include "storage/KivFile.h"

// A record with index marks (flags: NEW_TS ... USER5).
struct TimelineMark {
    uint32_t ts = 0;
    uint8_t flags = 0;
};

// No record between `start` and `end` (times of the records around it).
struct TimelineGap {
    uint32_t start = 0;
    uint32_t end = 0;
};

class TimelineBins {
public:
    // Index records read per block.
    static constexpr size_t kBlockRecords = 65536;
    // Marks listed one by one; beyond this only the per-bin kinds remain
    // (mark_kinds), which is all a picture needs.
    static constexpr size_t kMaxMarks = 100000;
    // Gaps listed; a window of more is drawn from the first kMaxGaps.
    static constexpr size_t kMaxGaps = 100000;
    static constexpr int kMaxBins = 1 << 20;

    // Reads `index_name` for the window [start_ms, end_ms] in `bins` bins
    // (end_ms > start_ms, 1 <= bins <= kMaxBins) and silent gaps of at least
    // gap_ms (0: none). KIV_OK; KIV_ERROR for a bad window or bin count;
    // KIV_OPEN_IDX_RO, KIV_BAD_MAGIC or KIV_IDX_READ for the file. A torn
    // record at the end of the file is not read.
    int read(const std::string& index_name, uint32_t start_ms, uint32_t end_ms, int bins, uint32_t gap_ms);

    // Records in the file and the time stamps of the first and last (0 when
    // empty), from the header and the last record only.
    static int span(const std::string& index_name, uint32_t* records, uint32_t* first_ms, uint32_t* last_ms);

    uint32_t start_ms() const { return start_; }
    uint32_t end_ms() const { return end_; }
    int bin_count() const { return static_cast<int>(packets_.size()); }
    // The bin a time falls into (clamped to the window).
    int bin_of(uint32_t ts) const;
    const std::vector<uint32_t>& packets() const { return packets_; }
    const std::vector<uint64_t>& bytes() const { return bytes_; }
    // OR of the index marks of the records in each bin.
    const std::vector<uint8_t>& mark_kinds() const { return mark_kinds_; }
    const std::vector<TimelineMark>& marks() const { return marks_; }
    bool marks_complete() const { return marks_complete_; }
    const std::vector<TimelineGap>& gaps() const { return gaps_; }
    bool gaps_complete() const { return gaps_complete_; }
    // Records read from the file (the window's and the one before it).
    uint64_t records_read() const { return records_read_; }

private:
    void clear(uint32_t start_ms, uint32_t end_ms, int bins);

    uint32_t start_ = 0;
    uint32_t end_ = 0;
    std::vector<uint32_t> packets_;
    std::vector<uint64_t> bytes_;
    std::vector<uint8_t> mark_kinds_;
    std::vector<TimelineMark> marks_;
    bool marks_complete_ = true;
    std::vector<TimelineGap> gaps_;
    bool gaps_complete_ = true;
    uint64_t records_read_ = 0;
};
