// Navigation in a recording: start, end, time stamps, index marks, blanks,
// and the setting, deleting and listing of index marks. Positioning works on
// the index file only; payloads are never read while searching.
#include <algorithm>

#include "storage/KivFile.h"

int KivFile::goto_start() {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    pos_ = 0;
    if (n_disk_ == 0) {
        set_empty_current();
        return KIV_OK;
    }
    Kiv_Index rec;
    if (!fetch(0, 1, &rec)) {
        cur_.ts = 0;
        return KIV_IDX_READ;
    }
    cur_ = rec;
    pos_ = 1;
    return KIV_OK;
}

int KivFile::goto_end() {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    if (n_disk_ == 0) {
        uint32_t offset = cur_.offset;
        set_empty_current();
        cur_.offset = offset;
        pos_ = 0;
        return KIV_OK;
    }
    Kiv_Index rec;
    if (!fetch(n_disk_ - 1, -1, &rec)) {
        cur_.ts = 0;
        return KIV_IDX_READ;
    }
    cur_ = rec;
    pos_ = n_disk_;
    return KIV_OK;
}

uint32_t KivFile::length() {
    if (!is_open()) return KIV_NOT_OPEN;
    return logical_count() > 0 ? last_.ts : 0;
}

int KivFile::goto_ts(uint32_t ts, int* diff) {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    if (ts == cur_.ts) return KIV_OK;
    if (ts == 0) return goto_start();
    uint32_t len = length();
    if (ts == len) return goto_end();
    if (ts > len) {
        goto_end();
        return KIV_ERROR;
    }

    // Binary search for the first record at or after ts, on the side of
    // the current record that can hold it.
    uint32_t lo = 0;
    uint32_t hi = n_disk_ - 1;
    if (pos_ >= 1 && pos_ <= n_disk_) {
        if (ts > cur_.ts) {
            lo = pos_ - 1;
        } else {
            hi = pos_ - 1;
        }
    }
    uint32_t cur_n = UINT32_MAX;  // which record cur_ holds, once probed
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        Kiv_Index rec;
        if (!fetch(mid, 0, &rec)) {
            cur_.ts = 0;
            return KIV_IDX_READ;
        }
        cur_ = rec;
        pos_ = mid + 1;
        cur_n = mid;
        if (rec.ts < ts) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (cur_n != lo) {
        Kiv_Index rec;
        if (!fetch(lo, 0, &rec)) {
            cur_.ts = 0;
            return KIV_IDX_READ;
        }
        cur_ = rec;
        pos_ = lo + 1;
    }
    // Records stored out of order (beyond the reorder window) may leave an
    // earlier time here: step forward to the first one at or after ts.
    while (cur_.ts < ts) {
        int rc = read_next_hdr();
        if (rc == KIV_OK_LAST) break;
        if (rc != KIV_OK) return rc == KIV_END ? goto_end() : rc;
    }
    if (diff != nullptr) *diff = static_cast<int>(static_cast<int64_t>(cur_.ts) - ts);
    return KIV_OK;
}

int KivFile::goto_next_index(uint8_t mask) {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    uint32_t len = length();
    for (uint32_t i = pos_;; ++i) {
        if (i >= n_disk_) return KIV_END;
        Kiv_Index rec;
        if (!fetch(i, 1, &rec)) return KIV_IDX_READ;
        // The last record is never taken as a next index.
        if (i + 1 == n_disk_ || rec.ts >= len) return KIV_NOT_FOUND;
        if (rec.flags & mask) {
            cur_ = rec;
            pos_ = i + 1;
            return KIV_OK;
        }
    }
}

int KivFile::goto_prev_index(uint8_t mask) {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    for (int64_t j = int64_t{pos_} - 2; j >= 0; --j) {
        Kiv_Index rec;
        if (!fetch(static_cast<uint32_t>(j), -1, &rec)) return KIV_IDX_READ;
        // A record at time 0 is never taken as a previous index.
        if (rec.ts == 0) return KIV_NOT_FOUND;
        if (rec.flags & mask) {
            cur_ = rec;
            pos_ = static_cast<uint32_t>(j) + 1;
            return KIV_OK;
        }
    }
    return KIV_NOT_FOUND;
}

int KivFile::goto_next_blank(uint32_t gap, uint32_t* start) {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    const uint32_t saved_pos = pos_;
    const Kiv_Index saved_cur = cur_;
    if (start != nullptr) goto_ts(*start, nullptr);
    uint32_t len = length();

    uint32_t t = cur_.ts;
    read_prev_hdr();
    // Already at the end of a gap: the search starts after it.
    if (int64_t{t} - cur_.ts >= int64_t{gap}) read_next_hdr();

    t = cur_.ts;
    Kiv_Index last_read = cur_;
    for (uint32_t i = pos_;; ++i) {
        Kiv_Index rec;
        if (i >= n_disk_ || !fetch(i, 1, &rec)) {
            cur_ = last_read;
            pos_ = i;
            return i >= n_disk_ ? KIV_END : KIV_IDX_READ;
        }
        last_read = rec;
        if (rec.ts >= len) {
            pos_ = saved_pos;
            cur_ = saved_cur;
            return KIV_NOT_FOUND;
        }
        if (int64_t{rec.ts} - t >= int64_t{gap}) {
            // The first record after the silence.
            cur_ = rec;
            pos_ = i + 1;
            return KIV_OK;
        }
        t = rec.ts;
    }
}

int KivFile::goto_prev_blank(uint32_t gap, uint32_t* start) {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    const uint32_t saved_pos = pos_;
    const Kiv_Index saved_cur = cur_;
    auto restore = [&] {
        pos_ = saved_pos;
        cur_ = saved_cur;
    };
    if (start != nullptr) goto_ts(*start, nullptr);

    // Step behind the current record: a gap that ends at it is the one the
    // position is already at; the search starts with the gap before the
    // record now current.
    int rc = read_prev_hdr();
    if (rc == KIV_START) {
        restore();
        return KIV_NOT_FOUND;
    }
    if (rc > KIV_OK) return rc;

    uint32_t t = cur_.ts;
    Kiv_Index after = cur_;  // the record read before the one examined
    for (int64_t j = int64_t{pos_} - 2;; --j) {
        if (j < 0) {
            restore();
            return KIV_NOT_FOUND;
        }
        Kiv_Index rec;
        if (!fetch(static_cast<uint32_t>(j), -1, &rec)) {
            cur_ = after;
            pos_ = static_cast<uint32_t>(j) + 2;
            return KIV_IDX_READ;
        }
        if (rec.ts == 0) {
            restore();
            return KIV_NOT_FOUND;
        }
        if (int64_t{t} - rec.ts >= int64_t{gap}) {
            // Land on the record that ends the silence.
            cur_ = after;
            pos_ = static_cast<uint32_t>(j) + 2;
            return KIV_OK;
        }
        t = rec.ts;
        after = rec;
    }
}

// ---------------------------------------------------------------- index marks

int KivFile::set_index(uint8_t marks, uint32_t now, Kiv_Index* out) {
    if (!is_open()) return KIV_NOT_OPEN;
    Kiv_Index o;
    if (queue_.empty()) {
        pending_marks_ |= marks;
        o.ts = now;
        o.flags = pending_marks_;
    } else {
        // The smallest queued packet is the next one to be stored; its
        // place in the queue does not depend on its flags.
        KivPacket& next = queue_.front();
        next.hdr.flags |= marks;
        o.ts = next.hdr.ts;
        o.flags = next.hdr.flags;
    }
    if (out != nullptr) *out = o;
    return KIV_OK;
}

int KivFile::write_index(uint8_t marks, Kiv_Index* out) {
    if (!is_open()) return KIV_NOT_OPEN;
    if (!writable_) return KIV_NO_WRITE_PERM;
    flush_if_needed();
    settle_position();
    int rc = skip_to_prev_hdr();
    if (rc != KIV_OK) return rc;
    Kiv_Index rec = cur_;
    rec.flags |= marks;
    rc = rewrite_record(pos_, rec);
    ++pos_;
    if (rc != KIV_OK) return rc;
    cur_ = rec;
    if (out != nullptr) *out = cur_;
    return KIV_OK;
}

int KivFile::delete_index(uint32_t ts, uint8_t marks) {
    if (!is_open()) return KIV_NOT_OPEN;
    if (!writable_) return KIV_NO_WRITE_PERM;
    int rc = goto_ts(ts, nullptr);
    if (rc != KIV_OK) return rc;
    // Marks are listed with the exact time of their record: a time without
    // a record deletes nothing (rather than a mark of a later record).
    if (cur_.ts != ts) return KIV_NOT_FOUND;
    settle_position();
    if (skip_to_prev_hdr() != KIV_OK) return KIV_ERROR;
    uint32_t k = pos_;
    Kiv_Index rec = cur_;
    rec.flags &= static_cast<uint8_t>(~marks);
    rc = rec.flags != cur_.flags ? rewrite_record(k, rec) : KIV_OK;
    ++pos_;
    if (rc != KIV_OK) return rc;
    cur_ = rec;
    // Records of the same time stamp show as the same entry of the list:
    // the mark goes from all of them.
    for (uint32_t i = k + 1; i < n_disk_; ++i) {
        Kiv_Index next;
        if (!fetch(i, 1, &next) || next.ts != ts) break;
        if ((next.flags & marks) == 0) continue;
        next.flags &= static_cast<uint8_t>(~marks);
        rc = rewrite_record(i, next);
        if (rc != KIV_OK) return rc;
    }
    return KIV_OK;
}

int KivFile::delete_all_indices(uint8_t marks, int from_start, const Progress& progress) {
    if (!is_open()) return KIV_NOT_OPEN;
    if (!writable_) return KIV_NO_WRITE_PERM;
    flush_if_needed();
    const uint32_t saved_pos = pos_;
    const std::shared_ptr<bool> alive = alive_;
    int rc = KIV_OK;
    for (uint32_t i = from_start ? 0 : pos_; i < n_disk_; ++i) {
        Kiv_Index rec;
        if (!fetch(i, 1, &rec)) break;
        if (rec.flags & marks) {
            rec.flags &= static_cast<uint8_t>(~marks);
            rc = rewrite_record(i, rec);
            if (rc != KIV_OK) break;
        }
        // The caller's progress report may close this file, or destroy it
        // along with its medium.
        if (progress) {
            progress();
            if (!*alive || !is_open()) return KIV_NOT_OPEN;
        }
    }
    // Re-read the current record with its updated marks.
    pos_ = saved_pos;
    if (skip_to_prev_hdr() != KIV_OK) pos_ = 0;
    int r = read_next_hdr();
    if (rc == KIV_OK && r > KIV_OK && r != KIV_END) rc = r;
    return rc;
}

int KivFile::get_first_index(Kiv_Index* out, uint8_t mask, int from_start) {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    scan_pos_ = from_start == 1 ? 0 : pos_;
    scan_mask_ = mask;
    return get_next_index(out);
}

int KivFile::get_next_index(Kiv_Index* out) {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    if (out != nullptr) *out = Kiv_Index{};
    for (uint32_t i = scan_pos_; i < n_disk_; ++i) {
        Kiv_Index rec;
        if (!fetch(i, 1, &rec)) {
            scan_pos_ = i;
            return KIV_IDX_READ;
        }
        if (rec.flags & scan_mask_) {
            if (out != nullptr) *out = rec;
            scan_pos_ = i + 1;
            return KIV_OK;
        }
    }
    scan_pos_ = std::max(scan_pos_, n_disk_);
    return KIV_END;
}
