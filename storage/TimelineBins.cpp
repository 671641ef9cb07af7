/*
 * Builds the per-bin counts, the mark list and the gap list of TimelineBins by reading a medium's
 * index file directly with pread, not through KivFile. open_index checks the magic header and
 * turns the file size into a count of whole records. ts_of and read_at fetch single records or
 * whole blocks at the offsets that record_offset computes. read first clears every result for the
 * new window, then binary-searches the first record at or after the window's start. It reads
 * blocks from one record before that and stops at the first record past the window's end, while
 * span reads just the first and last records.
 */
#include "storage/TimelineBins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// An open index file, closed by the destructor.
struct IndexFd {
    // -1 means no descriptor, so an open that failed closes nothing; since each function holds its
    // IndexFd as a local, every early return closes the file.
    int fd = -1;
    ~IndexFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Decodes a big-endian 32-bit value; a record's time stamp is its first four bytes.
uint32_t be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

bool read_at(int fd, unsigned char* buf, size_t n, uint64_t offset) {
    size_t done = 0;
    // pread may return fewer bytes than asked: the loop continues at the offset already reached,
    // retries a call interrupted by a signal, and fails on an error or on end of file (0 bytes),
    // so a short file never yields a partly filled buffer.
    while (done < n) {
        const ssize_t got = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Opens the index file and checks its magic line; *records = whole records.
int open_index(const std::string& name, IndexFd* f, uint32_t* records) {
    f->fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) return KIV_OPEN_IDX_RO;
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return KIV_STAT;
    unsigned char head[KivFile::kHeaderSize];
    // A file shorter than the header, or whose header differs from the magic in any byte before
    // the last, or has another last byte, is rejected as bad magic.
    if (st.st_size < KivFile::kHeaderSize || !read_at(f->fd, head, sizeof head, 0) ||
        std::memcmp(head, KivFile::kIdxMagic, KivFile::kHeaderSize - 1) != 0 || head[KivFile::kHeaderSize - 1] != 0x1B)
        return KIV_BAD_MAGIC;
    // Integer division drops a torn trailing record: with a header of H bytes and records of R
    // bytes, a size of H + 2R + 5 gives 2 records; the count is then clamped to fit 32 bits.
    const uint64_t n = (static_cast<uint64_t>(st.st_size) - KivFile::kHeaderSize) / KivFile::kRecordSize;
    *records = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    return KIV_OK;
}

uint64_t record_offset(uint32_t n) {
    return KivFile::kHeaderSize + static_cast<uint64_t>(KivFile::kRecordSize) * n;
}

bool ts_of(int fd, uint32_t n, uint32_t* ts) {
    unsigned char rec[KivFile::kRecordSize];
    if (!read_at(fd, rec, sizeof rec, record_offset(n))) return false;
    *ts = be32(rec);
    return true;
}

}  // namespace

void TimelineBins::clear(uint32_t start_ms, uint32_t end_ms, int bins) {
    start_ = start_ms;
    end_ = end_ms;
    packets_.assign(static_cast<size_t>(bins), 0);
    bytes_.assign(static_cast<size_t>(bins), 0);
    mark_kinds_.assign(static_cast<size_t>(bins), 0);
    marks_.clear();
    marks_complete_ = true;
    gaps_.clear();
    gaps_complete_ = true;
    records_read_ = 0;
}

int TimelineBins::bin_of(uint32_t ts) const {
    // No bins yet (before read) or a time at or before the start gives bin 0; a time past the end
    // clamps to the last bin.
    if (packets_.empty() || ts <= start_) return 0;
    const uint64_t bin = static_cast<uint64_t>(ts - start_) * packets_.size() / (end_ - start_);
    return bin >= packets_.size() ? static_cast<int>(packets_.size()) - 1 : static_cast<int>(bin);
}

int TimelineBins::span(const std::string& index_name, uint32_t* records, uint32_t* first_ms, uint32_t* last_ms) {
    *records = *first_ms = *last_ms = 0;
    IndexFd f;
    const int rc = open_index(index_name, &f, records);
    if (rc != KIV_OK) return rc;
    if (*records == 0) return KIV_OK;
    // Only the records first and last by position are read, so the file is never scanned.
    if (!ts_of(f.fd, 0, first_ms) || !ts_of(f.fd, *records - 1, last_ms)) return KIV_IDX_READ;
    return KIV_OK;
}

int TimelineBins::read(const std::string& index_name, uint32_t start_ms, uint32_t end_ms, int bins, uint32_t gap_ms) {
    // Checked before clear, so a rejected call leaves the previous result in place; end > start
    // also keeps the bin division below from dividing by zero.
    if (end_ms <= start_ms || bins < 1 || bins > kMaxBins) return KIV_ERROR;
    clear(start_ms, end_ms, bins);
    IndexFd f;
    uint32_t n = 0;
    const int rc = open_index(index_name, &f, &n);
    if (rc != KIV_OK) return rc;

    // The first record at or after the window's start (records are in time
    // order); reading begins one earlier, for a gap across the start.
    uint32_t lo = 0, hi = n;
    // Lower bound over [0, n): times 0, 400, 900, 1500 with start_ms 1000 end with lo = 3, so
    // reading begins at record 2 (time 900), whose gap to the next record may cross the start.
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        uint32_t ts = 0;
        if (!ts_of(f.fd, mid, &ts)) return KIV_IDX_READ;
        if (ts < start_ms)
            lo = mid + 1;
        else
            hi = mid;
    }
    const uint32_t begin = lo > 0 ? lo - 1 : 0;
    ::posix_fadvise(f.fd, static_cast<off_t>(record_offset(begin)), 0, POSIX_FADV_SEQUENTIAL);

    std::vector<unsigned char> block(kBlockRecords * KivFile::kRecordSize);
    const uint64_t span_ms = end_ms - start_ms;
    bool have_prev = false;
    uint32_t prev = 0;
    for (uint32_t at = begin; at < n;) {
        // The last block holds only the records that remain.
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kBlockRecords, n - at));
        if (!read_at(f.fd, block.data(), static_cast<size_t>(count) * KivFile::kRecordSize, record_offset(at)))
            return KIV_IDX_READ;
        for (uint32_t i = 0; i < count; ++i) {
            const unsigned char* r = block.data() + static_cast<size_t>(i) * KivFile::kRecordSize;
            const uint32_t ts = be32(r);
            ++records_read_;
            // prev is the largest time seen so far, so a record stored out of order neither opens
            // a gap nor shrinks one. With gap_ms 1000, window [6000, 10000], prev 5000 and ts
            // 7000, the gap {5000, 7000} is listed, across the window's start.
            if (have_prev && gap_ms > 0 && ts >= prev && ts - prev >= gap_ms && prev <= end_ms && ts >= start_ms) {
                if (gaps_.size() < kMaxGaps)
                    gaps_.push_back({prev, ts});
                else
                    gaps_complete_ = false;
            }
            if (!have_prev || ts > prev) prev = ts;
            have_prev = true;
            // Checked after the gap test, so a gap that starts inside the window and ends after it
            // is still listed before reading stops.
            if (ts > end_ms) return KIV_OK;
            if (ts < start_ms) continue;
            // For a window [0, 1000] in 10 bins, ts 999 gives 9990 / 1000 = 9, while ts 1000 gives
            // 10 and is clamped to the last bin, 9.
            uint64_t bin = static_cast<uint64_t>(ts - start_ms) * static_cast<uint64_t>(bins) / span_ms;
            if (bin >= static_cast<uint64_t>(bins)) bin = static_cast<uint64_t>(bins) - 1;
            // Bytes 10 and 11 of a record hold its channel and index marks, and bytes 8 and 9 the
            // big-endian payload length.
            const uint8_t channel = r[10];
            const uint8_t flags = r[11];
            if (channel != KIV_CH_TIME) {
                ++packets_[bin];
                bytes_[bin] += static_cast<uint16_t>((r[8] << 8) | r[9]);
            }
            if (flags != 0) {
                mark_kinds_[bin] |= flags;
                // Beyond kMaxMarks only mark_kinds keeps a bin's marks, and marks_complete_ tells
                // the caller the list is cut.
                if (marks_.size() < kMaxMarks)
                    marks_.push_back({ts, flags});
                else
                    marks_complete_ = false;
            }
        }
        at += count;
    }
    return KIV_OK;
}
