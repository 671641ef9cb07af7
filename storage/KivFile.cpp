#include "storage/KivFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "storage/KivAccess.h"

namespace {

// Payload bytes and index records gathered before they are written out
// together: one write per batch instead of two per packet.
constexpr size_t kDataBatch = 64 * 1024;
constexpr size_t kIndexBatch = 2048;
// Index records read at once by the scans (6 KiB).
constexpr uint32_t kBlockRecords = 512;
// The payload offset is a 32-bit field: the data file cannot grow past it.
constexpr uint64_t kMaxDataEnd = 0xffffffffu;
constexpr unsigned char kEsc = 0x1b;
constexpr size_t kMagicLen = 19;

constexpr uint64_t record_pos(uint64_t n) { return KivFile::kHeaderSize + KivFile::kRecordSize * n; }

uint32_t get_be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t get_be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
void put_be16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void encode(const Kiv_Index& r, unsigned char* p) {
    put_be32(p, r.ts);
    put_be32(p + 4, r.offset);
    put_be16(p + 8, r.len);
    p[10] = r.channel;
    p[11] = r.flags;
}

Kiv_Index decode(const unsigned char* p) {
    Kiv_Index r;
    r.ts = get_be32(p);
    r.offset = get_be32(p + 4);
    r.len = get_be16(p + 8);
    r.channel = p[10];
    r.flags = p[11];
    return r;
}

bool same(const Kiv_Index& a, const Kiv_Index& b) {
    return a.ts == b.ts && a.offset == b.offset && a.len == b.len && a.channel == b.channel && a.flags == b.flags;
}

// Reads up to n bytes at off; the count read (short at the end of the
// file), or -1 on an error.
ssize_t read_at(FILE* f, void* buf, size_t n, uint64_t off) {
    int fd = fileno(f);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Writes n bytes at off through the (unbuffered) stream; *written receives
// the count that reached the file.
bool write_at(FILE* f, uint64_t off, const void* buf, size_t n, size_t* written) {
    *written = 0;
    if (fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0) {
        clearerr(f);
        return false;
    }
    *written = std::fwrite(buf, 1, n, f);
    if (*written != n) {
        clearerr(f);
        return false;
    }
    return true;
}

bool magic_matches(FILE* f, const char* magic) {
    char buf[kMagicLen];
    return read_at(f, buf, kMagicLen, 0) == static_cast<ssize_t>(kMagicLen) && std::memcmp(buf, magic, kMagicLen) == 0;
}

uint64_t file_size(FILE* f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Creates a file with its magic line and ESC; null (and errno) on failure.
FILE* create_with_magic(const std::string& name, const char* magic) {
    FILE* f = std::fopen(name.c_str(), "w+");
    if (f == nullptr) return nullptr;
    setvbuf(f, nullptr, _IONBF, 0);
    unsigned char head[KivFile::kHeaderSize];
    std::memcpy(head, magic, kMagicLen);
    head[kMagicLen] = kEsc;
    if (std::fwrite(head, 1, sizeof head, f) != sizeof head) {
        int e = errno;
        std::fclose(f);
        errno = e;
        return nullptr;
    }
    return f;
}

FILE* open_existing(const std::string& name, const char* mode) {
    FILE* f = std::fopen(name.c_str(), mode);
    if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// Puts the ESC byte behind a magic line that lacks it, before the first
// record or payload goes behind it.
bool complete_header(FILE* f, uint64_t* size) {
    if (*size >= static_cast<uint64_t>(KivFile::kHeaderSize)) return true;
    size_t w = 0;
    if (!write_at(f, kMagicLen, &kEsc, 1, &w)) return false;
    *size = KivFile::kHeaderSize;
    return true;
}

uint32_t steady_ms() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool sync_file(FILE* f) {
    while (fsync(fileno(f)) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

KivFile::KivFile(int queue_depth)
    : depth_(queue_depth > 0 ? static_cast<size_t>(queue_depth) : 0), clock_(steady_ms) {
    set_empty_current();
    queue_.reserve(100);
}

KivFile::~KivFile() {
    *alive_ = false;
    if (is_open()) close();
}

void KivFile::set_empty_current() {
    cur_ = Kiv_Index{};
    cur_.channel = KIV_CH_NONE;
}

void KivFile::reset_state() {
    rec_.reset();
    idx_.reset();
    set_empty_current();
    pos_ = 0;
    scan_pos_ = 0;
    scan_mask_ = 0;
    queue_.clear();
    queued_bytes_ = 0;
    flushed_ = true;
    writable_ = false;
    pending_marks_ = 0;
    n_disk_ = 0;
    last_disk_ = Kiv_Index{};
    rec_end_ = 0;
    idx_phys_ = 0;
    rec_phys_ = 0;
    rec_buf_.clear();
    idx_buf_.clear();
    buf_slot_ = 0;
    last_ = Kiv_Index{};
    block_first_ = 0;
    block_count_ = 0;
}

uint32_t KivFile::logical_count() const {
    return idx_buf_.empty() ? n_disk_ : buf_slot_ + static_cast<uint32_t>(idx_buf_.size());
}

// ---------------------------------------------------------------- opening

int KivFile::check_stat(int* idx_missing, int* rec_missing) {
    int r = kiv_access::check(idx_name_, rec_name_, geteuid(), getegid(), idx_missing, rec_missing);
    // An open file keeps the mode it was opened with.
    if (r == KIV_READ_WRITE && !is_open()) writable_ = true;
    return r;
}

int KivFile::open(const std::string& prefix, int read_only) {
    if (is_open()) close();
    reset_state();
    write_error_.clear();
    write_error_file_.clear();
    rec_name_ = prefix + ".rec";
    idx_name_ = prefix + ".idx";

    int idx_missing = 0;
    int rec_missing = 0;
    int r = check_stat(&idx_missing, &rec_missing);
    writable_ = false;
    if (read_only) {
        r = KIV_READ_ONLY;
    } else if (r > KIV_OK) {
        // Nothing is opened or created when the check fails.
        return r;
    }

    if (r == KIV_READ_ONLY) {
        idx_.reset(open_existing(idx_name_, "r"));
        if (!idx_) {
            std::perror("KivFile:open()/fopen(index)");
            return KIV_OPEN_IDX_RO;
        }
        rec_.reset(open_existing(rec_name_, "r"));
        if (!rec_) {
            idx_.reset();
            std::perror("KivFile:open()/fopen(data)");
            return KIV_OPEN_REC_RO;
        }
    } else if (idx_missing && rec_missing) {
        idx_.reset(create_with_magic(idx_name_, kIdxMagic));
        if (!idx_) {
            std::perror("KivFile:open()/fopen(index)");
            return KIV_CREATE_IDX;
        }
        rec_.reset(create_with_magic(rec_name_, kRecMagic));
        if (!rec_) {
            idx_.reset();
            std::perror("KivFile:open()/fopen(data)");
            return KIV_CREATE_REC;
        }
    } else if (idx_missing) {
        return KIV_IDX_MISSING;
    } else if (rec_missing) {
        return KIV_REC_MISSING;
    } else {
        idx_.reset(open_existing(idx_name_, "r+"));
        if (!idx_) {
            std::perror("KivFile:open()/fopen(index)");
            return KIV_OPEN_IDX_RW;
        }
        rec_.reset(open_existing(rec_name_, "r+"));
        if (!rec_) {
            idx_.reset();
            std::perror("KivFile:open()/fopen(data)");
            return KIV_OPEN_REC_RW;
        }
    }

    // A file that is not ours is left alone: closed, not written to.
    if (!magic_matches(idx_.get(), kIdxMagic) || !magic_matches(rec_.get(), kRecMagic)) {
        idx_.reset();
        rec_.reset();
        return KIV_BAD_MAGIC;
    }
    writable_ = (r == KIV_READ_WRITE);

    idx_phys_ = file_size(idx_.get());
    rec_phys_ = file_size(rec_.get());
    rec_end_ = std::max<uint64_t>(rec_phys_, kHeaderSize);

    // Only whole records count; a torn record at the end (a recording cut
    // short) is ignored. Records at the end whose payload lies beyond the
    // end of the data file were never completely stored: they are dropped
    // too, so that the recording ends with its last complete packet.
    uint64_t whole = idx_phys_ > static_cast<uint64_t>(kHeaderSize) ? (idx_phys_ - kHeaderSize) / kRecordSize : 0;
    n_disk_ = static_cast<uint32_t>(std::min<uint64_t>(whole, 0xfffffffeu));
    while (n_disk_ > 0) {
        Kiv_Index rec;
        if (!fetch(n_disk_ - 1, -1, &rec)) break;
        if (uint64_t{rec.offset} + rec.len <= rec_phys_) {
            last_disk_ = rec;
            break;
        }
        --n_disk_;
    }
    last_ = last_disk_;

    if (n_disk_ > 0) {
        Kiv_Index first;
        if (!fetch(0, 1, &first)) {
            cur_.ts = 0;
            return KIV_IDX_READ;
        }
        cur_ = first;
        pos_ = 1;
    }
    return r;
}

int KivFile::close() {
    if (!is_open()) return KIV_NOT_OPEN;
    int rc = writable_ ? sync() : flush_pq();
    reset_state();
    return rc > KIV_OK ? rc : KIV_OK;
}

int KivFile::sync() {
    if (!is_open()) return KIV_NOT_OPEN;
    int rc = flush_pq();
    if (!writable_) return rc;
    // Payloads first, as they were written: a synced index record never
    // points at a payload that is not on the disk.
    if (!sync_file(rec_.get())) {
        note_write_error("sync()/fsync(data)", rec_name_);
        if (rc == KIV_OK) rc = KIV_REC_WRITE;
    }
    if (!sync_file(idx_.get())) {
        note_write_error("sync()/fsync(index)", idx_name_);
        if (rc == KIV_OK) rc = KIV_WRITE_ERROR;
    }
    return rc;
}

void KivFile::log(const std::string& text) {
    // One write per line: standard error, never standard output.
    std::fprintf(stderr, "KivFile::%s\n", text.c_str());
}

void KivFile::note_write_error(const char* where, const std::string& file) {
    std::string reason = std::strerror(errno);
    if (reason != write_error_ || file != write_error_file_)
        log(std::string(where) + ": " + file + ": " + reason);
    write_error_ = reason;
    write_error_file_ = file;
}

uint64_t KivFile::stored_bytes() const {
    if (!is_open()) return 0;
    uint64_t records = logical_count() + queue_.size();
    return rec_end_ + rec_buf_.size() + queued_bytes_ + record_pos(records);
}

int KivFile::get_file_size() {
    if (!is_open()) return KIV_NOT_OPEN;
    return static_cast<int>(record_pos(logical_count()));
}

uint32_t KivFile::record_count() {
    if (!is_open()) return 0;
    flush_if_needed();
    return n_disk_;
}

// ---------------------------------------------------------------- writing

int KivFile::write(const Kiv_Hdr* header, const char* payload) {
    if (!is_open()) return KIV_NOT_OPEN;
    if (header == nullptr) return KIV_OK;
    if (!writable_) return KIV_NO_WRITE_PERM;
    flushed_ = false;

    int rc = KIV_OK;
    while (depth_ > 0 && queue_.size() >= depth_) {
        int r = pop_one();
        if (r > KIV_OK && rc == KIV_OK) rc = r;
    }

    KivPacket p;
    p.hdr = *header;
    if (pending_marks_ != 0) {
        p.hdr.flags |= pending_marks_;
        pending_marks_ = 0;
    }
    if (payload != nullptr && header->len != 0) {
        p.data = std::make_unique<char[]>(header->len);
        std::memcpy(p.data.get(), payload, header->len);
    } else {
        p.hdr.len = 0;
    }

    if (depth_ > 0) {
        p.arrival = clock_();
        queued_bytes_ += p.hdr.len;
        queue_.push(std::move(p));
    } else {
        int r = write_pq(&p);
        if (r > KIV_OK && rc == KIV_OK) rc = r;
    }
    return rc;
}

int KivFile::write_pq(KivPacket* packet) {
    if (packet == nullptr) return KIV_OK;
    std::unique_ptr<char[]> data = std::move(packet->data);  // released whatever happens
    if (!is_open()) return KIV_NOT_OPEN;
    if (!writable_) return KIV_NO_WRITE_PERM;
    flushed_ = false;

    const Kiv_Hdr& h = packet->hdr;
    uint32_t count = logical_count();
    bool replace = false;
    if (count > 0 && last_.channel == KIV_CH_TIME) {
        // At most one time mark ends the index, and it carries the latest time.
        if (h.channel == KIV_CH_TIME && h.ts <= last_.ts) return KIV_OK;
        replace = true;
    }

    // A record announces a payload only when there is one to store.
    uint16_t len = data ? h.len : 0;
    uint64_t offset = rec_end_ + rec_buf_.size();
    if (offset + len > kMaxDataEnd) {
        log("write_pq(): data file " + rec_name_ + " has reached 4 GiB.");
        return KIV_REC_WRITE;
    }

    Kiv_Index rec;
    rec.ts = h.ts;
    rec.offset = static_cast<uint32_t>(offset);
    rec.len = len;
    rec.channel = h.channel;
    rec.flags = h.flags;
    uint32_t slot = replace ? count - 1 : count;
    if (!idx_buf_.empty() && slot + 1 == count) {
        idx_buf_.back() = rec;
    } else {
        if (idx_buf_.empty()) buf_slot_ = slot;
        idx_buf_.push_back(rec);
    }
    if (len != 0) rec_buf_.insert(rec_buf_.end(), data.get(), data.get() + len);
    last_ = rec;
    cur_ = rec;
    pos_ = slot + 1;

    if (rec_buf_.size() >= kDataBatch || idx_buf_.size() >= kIndexBatch) return commit();
    return KIV_OK;
}

int KivFile::pop_one() {
    KivPacket next = queue_.pop();
    queued_bytes_ -= std::min<size_t>(queued_bytes_, next.hdr.len);
    return write_pq(&next);
}

int KivFile::flush_pq() {
    if (!is_open()) return KIV_NOT_OPEN;
    int rc = KIV_OK;
    while (!queue_.empty()) {
        int r = pop_one();
        if (r > KIV_OK && rc == KIV_OK) rc = r;
    }
    int c = commit();
    if (c > KIV_OK && rc == KIV_OK) rc = c;
    flushed_ = true;
    return rc;
}

int KivFile::release_due() {
    if (!is_open()) return KIV_NOT_OPEN;
    if (!writable_) return KIV_OK;
    // The packet that waited longest decides: it and everything ordered
    // before it leave the queue, so that the files stay in queue order.
    const uint32_t now = clock_();
    bool due = false;
    const KivPacket* last_due = nullptr;
    for (const KivPacket& p : queue_) {
        if (now - p.arrival < kReorderWindowMs) continue;
        if (!due || *last_due < p) last_due = &p;
        due = true;
    }
    int rc = KIV_OK;
    if (due) {
        const Kiv_Hdr limit = last_due->hdr;
        KivPacket bound;
        bound.hdr = limit;
        while (!queue_.empty() && queue_.front() <= bound) {
            int r = pop_one();
            if (r > KIV_OK && rc == KIV_OK) rc = r;
        }
    }
    int c = commit();
    if (c > KIV_OK && rc == KIV_OK) rc = c;
    if (queue_.empty() && c <= KIV_OK) flushed_ = true;
    return rc;
}

int KivFile::flush_if_needed() {
    if (flushed_) return KIV_OK;
    return flush_pq();
}

int KivFile::commit() {
    if (idx_buf_.empty() && rec_buf_.empty()) return KIV_OK;

    // Payloads first: an index record reaches the file only after the
    // payload it points at.
    if (!rec_buf_.empty()) {
        size_t w = 0;
        bool ok = complete_header(rec_.get(), &rec_phys_) &&
                  write_at(rec_.get(), rec_end_, rec_buf_.data(), rec_buf_.size(), &w);
        rec_phys_ = std::max<uint64_t>(rec_phys_, rec_end_ + w);
        if (!ok) {
            note_write_error("write_pq()/fwrite(data)", rec_name_);
            // A payload written in part goes again: the data file ends with
            // the last whole payload, as the index does with its record.
            if (rec_phys_ > rec_end_ && ftruncate(fileno(rec_.get()), static_cast<off_t>(rec_end_)) == 0)
                rec_phys_ = rec_end_;
            drop_pending();
            return KIV_REC_WRITE;
        }
        rec_end_ += rec_buf_.size();
        rec_buf_.clear();
    }
    if (idx_buf_.empty()) return KIV_OK;

    block_count_ = 0;
    bool ok = complete_header(idx_.get(), &idx_phys_);
    // Whatever lies behind the last whole record (a torn record of an
    // interrupted recording, records whose payload never reached the data
    // file) goes before new records follow it.
    uint64_t whole_end = record_pos(n_disk_);
    if (ok && idx_phys_ > whole_end) {
        ok = ftruncate(fileno(idx_.get()), static_cast<off_t>(whole_end)) == 0;
        if (ok) idx_phys_ = whole_end;
    }
    scratch_.resize(idx_buf_.size() * kRecordSize);
    for (size_t i = 0; i < idx_buf_.size(); ++i) encode(idx_buf_[i], &scratch_[i * kRecordSize]);
    size_t w = 0;
    ok = ok && write_at(idx_.get(), record_pos(buf_slot_), scratch_.data(), scratch_.size(), &w);
    idx_phys_ = std::max<uint64_t>(idx_phys_, record_pos(buf_slot_) + w);
    if (!ok) {
        note_write_error("write_pq()/fwrite(index)", idx_name_);
        uint32_t done = static_cast<uint32_t>(w / kRecordSize);
        if (done > 0) {
            n_disk_ = buf_slot_ + done;
            last_disk_ = idx_buf_[done - 1];
        } else if (w > 0 && buf_slot_ < n_disk_) {
            // A torn overwrite of the trailing time mark: put it back, or
            // when that fails too, cut it off rather than leave a record
            // made of two.
            unsigned char old[kRecordSize];
            encode(last_disk_, old);
            size_t w2 = 0;
            if (!write_at(idx_.get(), record_pos(buf_slot_), old, kRecordSize, &w2)) {
                if (ftruncate(fileno(idx_.get()), static_cast<off_t>(record_pos(buf_slot_))) == 0)
                    idx_phys_ = record_pos(buf_slot_);
                n_disk_ = buf_slot_;
                if (n_disk_ == 0 || !fetch(n_disk_ - 1, 0, &last_disk_)) last_disk_ = Kiv_Index{};
            }
        }
        // A record written in part goes: the index ends with a whole one.
        if (idx_phys_ > record_pos(n_disk_) &&
            ftruncate(fileno(idx_.get()), static_cast<off_t>(record_pos(n_disk_))) == 0)
            idx_phys_ = record_pos(n_disk_);
        drop_pending();
        return KIV_WRITE_ERROR;
    }
    n_disk_ = buf_slot_ + static_cast<uint32_t>(idx_buf_.size());
    last_disk_ = idx_buf_.back();
    idx_buf_.clear();
    return KIV_OK;
}

void KivFile::drop_pending() {
    bool current_dropped = !idx_buf_.empty() && pos_ > buf_slot_;
    rec_buf_.clear();
    idx_buf_.clear();
    // The packets still queued would follow a hole: the recording ends
    // with the last record that reached the files.
    queue_.clear();
    queued_bytes_ = 0;
    block_count_ = 0;
    last_ = n_disk_ > 0 ? last_disk_ : Kiv_Index{};
    if (current_dropped || pos_ > n_disk_) {
        pos_ = n_disk_;
        if (n_disk_ > 0) {
            cur_ = last_disk_;
        } else {
            set_empty_current();
        }
    }
}

int KivFile::rewrite_record(uint32_t n, const Kiv_Index& rec) {
    unsigned char buf[kRecordSize];
    encode(rec, buf);
    size_t w = 0;
    block_count_ = 0;
    if (!write_at(idx_.get(), record_pos(n), buf, kRecordSize, &w)) {
        std::perror("KivFile::write_index()/fwrite(index)");
        return KIV_WRITE_ERROR;
    }
    if (n + 1 == n_disk_) {
        last_disk_ = rec;
        if (idx_buf_.empty()) last_ = rec;
    }
    return KIV_OK;
}

// ---------------------------------------------------------------- reading

bool KivFile::fetch(uint32_t n, int dir, Kiv_Index* out) {
    if (!is_open() || n >= n_disk_) return false;
    if (n >= block_first_ && n - block_first_ < block_count_) {
        *out = decode(&block_[(n - block_first_) * kRecordSize]);
        return true;
    }
    if (dir == 0) {
        unsigned char buf[kRecordSize];
        if (read_at(idx_.get(), buf, kRecordSize, record_pos(n)) != kRecordSize) return false;
        *out = decode(buf);
        return true;
    }
    uint32_t first = dir > 0 ? n : (n + 1 >= kBlockRecords ? n + 1 - kBlockRecords : 0);
    uint32_t count = std::min(kBlockRecords, n_disk_ - first);
    block_.resize(static_cast<size_t>(kBlockRecords) * kRecordSize);
    ssize_t got = read_at(idx_.get(), block_.data(), static_cast<size_t>(count) * kRecordSize, record_pos(first));
    block_first_ = first;
    block_count_ = got > 0 ? static_cast<uint32_t>(got / kRecordSize) : 0;
    if (n - first >= block_count_) return false;
    *out = decode(&block_[(n - first) * kRecordSize]);
    return true;
}

void KivFile::settle_position() {
    if (pos_ != 0 || n_disk_ == 0 || cur_.channel == KIV_CH_NONE) return;
    Kiv_Index first;
    if (fetch(0, 1, &first) && same(first, cur_)) pos_ = 1;
}

int KivFile::read(Kiv_Hdr* header, std::unique_ptr<char[]>* payload) {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    if (payload != nullptr) payload->reset();
    settle_position();

    if (header != nullptr) {
        header->ts = cur_.ts;
        header->channel = cur_.channel;
        header->flags = cur_.flags;
        header->len = cur_.len;
    }
    if (cur_.len != 0) {
        auto buf = std::make_unique<char[]>(cur_.len);
        char* p = buf.get();
        int rc = read_data(&p);
        if (rc > KIV_OK) {
            // Nothing is delivered of a payload that could not be read whole.
            if (header != nullptr) header->len = 0;
            return rc;
        }
        if (payload != nullptr) *payload = std::move(buf);
    }
    int rc = read_next_hdr();
    // The record delivered with KIV_END is the last one; reaching the last
    // record while advancing is plain success here.
    return rc == KIV_OK_LAST ? KIV_OK : rc;
}

int KivFile::read(Kiv_Hdr* header, char** payload) {
    std::unique_ptr<char[]> buf;
    int rc = read(header, &buf);
    if (payload != nullptr) *payload = buf.release();
    return rc;
}

int KivFile::read_data(char** payload) {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    if (cur_.len == 0) return KIV_OK;
    if (payload == nullptr || *payload == nullptr) return KIV_ERROR;
    // A payload inside the magic line is a corrupt record; one that ends
    // beyond the data file was never stored: neither is delivered.
    if (cur_.offset < static_cast<uint32_t>(kHeaderSize)) return KIV_READ_ERROR;
    uint64_t end = uint64_t{cur_.offset} + cur_.len;
    if (end > rec_phys_) return KIV_END;
    ssize_t got = read_at(rec_.get(), *payload, cur_.len, cur_.offset);
    if (got < 0) return KIV_READ_ERROR;
    if (static_cast<size_t>(got) != cur_.len) return KIV_END;
    return end == rec_phys_ ? KIV_OK_LAST : KIV_OK;
}

int KivFile::read_next_hdr() {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    if (pos_ >= n_disk_) return KIV_END;
    Kiv_Index rec;
    if (!fetch(pos_, 1, &rec)) return KIV_IDX_READ;
    cur_ = rec;
    ++pos_;
    return pos_ == n_disk_ ? KIV_OK_LAST : KIV_OK;
}

int KivFile::read_prev_hdr() {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    if (pos_ < 2) {
        pos_ = 0;
        return KIV_START;
    }
    Kiv_Index rec;
    if (!fetch(pos_ - 2, -1, &rec)) return KIV_IDX_READ;
    cur_ = rec;
    --pos_;
    return KIV_OK;
}

int KivFile::skip_to_next_hdr() {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    if (pos_ >= n_disk_) return KIV_END;
    ++pos_;
    return KIV_OK;
}

int KivFile::skip_to_prev_hdr() {
    if (!is_open()) return KIV_NOT_OPEN;
    flush_if_needed();
    if (pos_ < 1) return KIV_START;
    --pos_;
    return KIV_OK;
}
