#pragma once
// The recording files of one medium: a data file (prefix + ".rec") holding
// the packet payloads back to back, and an index file (prefix + ".idx")
// holding one fixed-size record per stored packet.
//
// Index file (all multi-byte fields big-endian):
//   0    19  magic line "<MBONE_KIV_IDX 1.0>" (ASCII, no NUL)
//   19    1  0x1B (ESC)
//   20+12i   index record i:
//              0  4  ts       packet time stamp, ms from the start of the recording
//              4  4  offset   absolute byte offset of the payload in the data file
//              8  2  len      payload length in bytes (0: no payload)
//             10  1  channel  record kind (KIV_CH_*)
//             11  1  flags    index marks (NEW_TS ... USER5)
// Data file:
//   0    19  magic line "<MBONE_KIV_REC 1.0>"
//   19    1  0x1B (ESC)
//   20 ...   payloads, each exactly `len` bytes, no separators
//
// The current record is the next one to be played. With the current record
// being record k the index position is 20 + 12 (k + 1); position 20 means
// before the first record. Writing appends at the end of both files through
// a reorder queue that stores packets arriving slightly out of order in
// (ts, seq, channel) order.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/KivPacket.h"
#include "storage/PacketQueue.h"

// Results of the file operations. The values are part of the interface: the
// media engine maps them to its own codes and shows the number returned by a
// failed open to the user. A result of KIV_OK or less counts as success.
enum kiv_file_rc {
    KIV_READ_ONLY = 1,       // access check: open for reading only
    KIV_READ_WRITE = 2,      // access check: open for reading and writing (or create)
    KIV_OK_LAST = 3,         // success, and the end of the file was reached
    KIV_OK = 4,              // success
    KIV_END = 20,            // nothing more to read (end of file)
    KIV_START = 21,          // already at the first record
    KIV_NOT_FOUND = 22,      // no further index mark or blank in that direction
    KIV_NOT_OPEN = 30,       // the files are not open
    KIV_NO_DIR = 40,         // the directory for a file to be created is missing
    KIV_NO_READ_PERM = 50,   // no read permission
    KIV_NO_WRITE_PERM = 51,  // no write permission
    KIV_NO_EXEC_PERM = 52,   // no search permission on the directory
    KIV_OPEN_IDX_RW = 60,    // opening the existing index file for update failed
    KIV_OPEN_REC_RW = 61,    // opening the existing data file for update failed
    KIV_CREATE_IDX = 62,     // creating the index file failed
    KIV_CREATE_REC = 63,     // creating the data file failed
    KIV_OPEN_IDX_RO = 64,    // opening the index file for reading failed
    KIV_OPEN_REC_RO = 65,    // opening the data file for reading failed
    KIV_REC_MISSING = 70,    // the index file exists but the data file does not
    KIV_IDX_MISSING = 71,    // the data file exists but the index file does not
    KIV_IDX_READ = 80,       // reading an index record failed (not at end of file)
    KIV_READ_ERROR = 81,     // reading a payload failed (not at end of file)
    KIV_WRITE_ERROR = 82,    // writing an index record failed
    KIV_REC_WRITE = 83,      // writing a payload failed
    KIV_STAT = 90,           // examining a file failed other than by its absence
    KIV_BAD_MAGIC = 91,      // a magic line does not match
    KIV_ERROR = 100,         // other failure (empty name, failed seek, time beyond the end)
};

// Index marks (bits of `flags`); the scripts hold the same values in index_values.
constexpr uint8_t NEW_TS = 1;    // "NEW-SYNC-UNIT"
constexpr uint8_t NEW_SP = 2;    // "NEW-SPEAKER"
constexpr uint8_t NEW_FMT = 4;   // "NEW-FORMAT"
constexpr uint8_t USER1 = 8;     // "USER-INDEX (1)"
constexpr uint8_t USER2 = 16;    // "USER-INDEX (2)"
constexpr uint8_t USER3 = 32;    // "USER-INDEX (3)"
constexpr uint8_t USER4 = 64;    // "USER-INDEX (4)"
constexpr uint8_t USER5 = 128;   // "USER-INDEX (5)"

// Record kinds (`channel`). The file layer gives meaning only to 6 and 7.
constexpr uint8_t KIV_CH_SESSION = 0;  // session (control) packet
constexpr uint8_t KIV_CH_DATA = 1;     // data packet
constexpr uint8_t KIV_CH_TIME = 6;     // time mark: no payload, only a time
constexpr uint8_t KIV_CH_NONE = 7;     // no record (in memory only: empty current record)

// One index record in host byte order.
struct Kiv_Index {
    uint32_t ts = 0;
    uint32_t offset = 0;
    uint16_t len = 0;
    uint8_t channel = 0;
    uint8_t flags = 0;
};

class KivFile {
public:
    // Size of one index record and of the magic line plus ESC.
    static constexpr int kRecordSize = 12;
    static constexpr int kHeaderSize = 20;
    static constexpr const char* kIdxMagic = "<MBONE_KIV_IDX 1.0>";
    static constexpr const char* kRecMagic = "<MBONE_KIV_REC 1.0>";

    // A packet waits in the reorder queue at most this long (ms): packets
    // arriving later than this behind their successors are stored out of
    // order rather than held back, so that with the flush timer of the
    // media every record reaches the files within half a second.
    static constexpr uint32_t kReorderWindowMs = 100;

    // Milliseconds of a monotonic clock; tests install their own.
    using Clock = std::function<uint32_t()>;

    // queue_depth: packets held back for reordering (the media engine passes
    // 100); 0 writes every packet at once.
    explicit KivFile(int queue_depth);
    ~KivFile();
    KivFile(const KivFile&) = delete;
    KivFile& operator=(const KivFile&) = delete;

    // Opens prefix.rec / prefix.idx, creating both when neither exists and
    // writing is allowed; nothing is opened or created when the access check
    // fails. A file without its magic line is closed again (KIV_BAD_MAGIC).
    // Only whole index records whose payload lies within the data file count:
    // a recording cut short ends with its last complete packet. Returns
    // KIV_READ_ONLY or KIV_READ_WRITE, or a code above KIV_OK on failure.
    int open(const std::string& prefix, int read_only);
    // Access check on both names (effective user and group, see KivAccess.h);
    // sets the two missing flags. KIV_READ_ONLY, KIV_READ_WRITE or a failure.
    int check_stat(int* idx_missing, int* rec_missing);
    // Writes out the queue, syncs both files to the disk and closes them.
    // KIV_OK, KIV_NOT_OPEN, or the code of a write that failed on the way.
    int close();
    // Writes out the queue and everything buffered, then syncs both files
    // to the disk (fsync). KIV_OK, or the code of the first failure.
    int sync();
    // Size of the index file in bytes (whole records).
    int get_file_size();

    // Stores one packet through the reorder queue (a null header is ignored;
    // a header without payload stores no length). KIV_OK, KIV_NOT_OPEN,
    // KIV_NO_WRITE_PERM for files opened read-only, or KIV_WRITE_ERROR /
    // KIV_REC_WRITE when writing out earlier packets failed: those packets
    // and the ones still queued are then not in the files (the files end
    // with the last whole record), and no record points at a missing payload.
    int write(const Kiv_Hdr* header, const char* payload);
    // Appends one packet at the end of the files; releases its payload.
    int write_pq(KivPacket* packet);
    // Writes out every queued packet in queue order, then everything
    // buffered; the result of the first failure, else KIV_OK.
    int flush_pq();
    // The timed flush: releases from the reorder queue every packet that
    // has waited kReorderWindowMs or longer (with every packet ordered
    // before it), then hands everything buffered to the kernel. Packets
    // younger than the window stay queued. KIV_OK or the failure's code.
    int release_due();
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    // The reason of the last failed write or sync ("No space left on
    // device"), empty when none failed since the files were opened.
    const std::string& write_error() const { return write_error_; }
    // The file (data or index) whose write failed last.
    const std::string& write_error_file() const { return write_error_file_; }
    // Bytes the recording occupies, queued and buffered packets included.
    uint64_t stored_bytes() const;
    // Records written so far, buffered ones included (queued ones not).
    uint32_t records() const { return logical_count(); }

    // Delivers the current record and its payload, then advances. The
    // payload is a fresh buffer owned by the caller (null without payload).
    // KIV_OK, or KIV_END when the delivered record was the last one (a
    // further read delivers it again). A payload that cannot be read whole
    // is not delivered: the code of read_data, header len 0, no advance.
    int read(Kiv_Hdr* header, std::unique_ptr<char[]>* payload);
    // The same with a buffer from new[] that the caller releases with delete[].
    int read(Kiv_Hdr* header, char** payload);
    // Reads the current record's payload into *payload (room for `len`
    // bytes). KIV_OK (KIV_OK_LAST: it ends the data file), KIV_END when it
    // lies beyond the data file, KIV_READ_ERROR when unreadable or inside
    // the magic line.
    int read_data(char** payload);
    // Move the current record one forward / one back. Forward: KIV_OK,
    // KIV_OK_LAST when the record now current is the last one, KIV_END when
    // there is none after it. Back: KIV_OK, or KIV_START at the first record
    // (the position is then before it, so a forward read delivers it again).
    int read_next_hdr();
    int read_prev_hdr();
    // Move the index position by one record, the current record unchanged
    // (skip_to_prev_hdr puts the position at the start of the current record).
    int skip_to_next_hdr();
    int skip_to_prev_hdr();

    // Navigation (KIV_NOT_OPEN when closed).
    int goto_start();
    int goto_end();
    // Time stamp of the last record (0 without records; KIV_NOT_OPEN when closed).
    uint32_t length();
    // Current record = the first record at or after ts; *diff (when given)
    // = its time stamp - ts. Beyond the length: at the end, KIV_ERROR.
    int goto_ts(uint32_t ts, int* diff);
    // The next / previous record after the current one with a mark in mask
    // (never the last record, never one at time 0); KIV_NOT_FOUND otherwise.
    int goto_next_index(uint8_t mask);
    int goto_prev_index(uint8_t mask);
    // The first record after the next / previous gap of at least `gap` ms
    // (from *start when given); KIV_NOT_FOUND with nothing moved otherwise.
    int goto_next_blank(uint32_t gap, uint32_t* start);
    int goto_prev_blank(uint32_t gap, uint32_t* start);

    // While recording: marks for the next packet to be stored (the oldest
    // queued one, or the next one written). *out gets its time (`now`, the
    // caller's session time in ms, when nothing is queued) and marks.
    int set_index(uint8_t marks, uint32_t now, Kiv_Index* out);
    // ORs marks into the current record on disk; *out = the record.
    int write_index(uint8_t marks, Kiv_Index* out);
    // Clears marks on the records at exactly time ts (KIV_NOT_FOUND when no
    // record has that time); the first of them becomes current.
    int delete_index(uint32_t ts, uint8_t marks);
    // Called after each record of a long scan, so that the caller may keep
    // its window alive. What it does may close this file or destroy it: the
    // scan then ends with KIV_NOT_OPEN without touching the object again.
    using Progress = std::function<void()>;
    // Clears marks on every record (from the start, or after the current one).
    int delete_all_indices(uint8_t marks, int from_start, const Progress& progress = {});
    // Listing of the records with a mark in mask (from the start when
    // from_start is 1, else after the current record); KIV_END with a zeroed
    // record at the end. Never moves the current record.
    int get_first_index(Kiv_Index* out, uint8_t mask, int from_start);
    int get_next_index(Kiv_Index* out);

    // State.
    bool is_open() const { return idx_ != nullptr; }
    bool writable() const { return writable_; }
    // The current record in host byte order.
    Kiv_Index current() const { return cur_; }
    // Index position in bytes (20 + 12 x records before it).
    long position() const { return kHeaderSize + static_cast<long>(kRecordSize) * pos_; }
    // Number of whole records (after writing out the queue).
    uint32_t record_count();
    size_t queued() const { return queue_.size(); }
    // Time stamp of the oldest packet still waiting in the reorder queue
    // (the next to be stored); 0 when the queue is empty.
    uint32_t oldest_queued_ts() const { return queue_.empty() ? 0 : queue_.front().hdr.ts; }
    const std::string& data_name() const { return rec_name_; }
    const std::string& index_name() const { return idx_name_; }

private:
    struct Closer {
        void operator()(FILE* f) const {
            if (f != nullptr) std::fclose(f);
        }
    };
    using Stream = std::unique_ptr<FILE, Closer>;

    // Writes out the queue and the pending buffers when something was
    // written since the last time; every read and positioning starts here.
    int flush_if_needed();
    // Writes the buffered payloads, then the buffered index records that
    // point at them.
    int commit();
    // Forgets the buffered and queued records after a failed write.
    void drop_pending();
    // Notes errno as the reason of a failed write to `file` and reports it
    // once per reason and file on standard error, prefixed with `where`.
    void note_write_error(const char* where, const std::string& file);
    // The file's diagnostics: one line "KivFile::<text>" each, on standard
    // error.
    static void log(const std::string& text);
    // Pops the oldest queued packet and appends it to the files.
    int pop_one();
    // Record n (0-based) of the committed index. dir > 0 and dir < 0 read a
    // block ahead or behind n (scans), 0 reads just the record (probes).
    bool fetch(uint32_t n, int dir, Kiv_Index* out);
    // Rewrites committed record n in place.
    int rewrite_record(uint32_t n, const Kiv_Index& rec);
    void set_empty_current();
    // Records stored, the buffered ones included.
    uint32_t logical_count() const;
    // After a failed step back from record 0 the position is before record
    // 0 while record 0 is current; puts the position behind it again.
    void settle_position();
    void reset_state();

    Stream rec_;                    // data file (null while closed)
    Stream idx_;                    // index file (null while closed); open when not null
    Kiv_Index cur_;                 // current record (host order)
    std::string rec_name_;
    std::string idx_name_;
    uint32_t pos_ = 0;              // records before the index position
    uint32_t scan_pos_ = 0;         // listing: records before the scan position
    uint8_t scan_mask_ = 0;
    PacketQueue queue_;  // the reorder queue
    bool flushed_ = true;
    bool writable_ = false;
    size_t depth_;
    uint8_t pending_marks_ = 0;

    // Committed state of the files.
    uint32_t n_disk_ = 0;           // whole, deliverable records in the index file
    Kiv_Index last_disk_;           // record n_disk_ - 1 (when n_disk_ > 0)
    uint64_t rec_end_ = 0;          // where the next payload goes
    uint64_t idx_phys_ = 0;         // bytes in the index file (may end in a torn record)
    uint64_t rec_phys_ = 0;         // bytes in the data file

    // Appended but not yet written: payload bytes and the index records
    // for slots buf_slot_, buf_slot_ + 1, ...
    std::vector<char> rec_buf_;
    std::vector<Kiv_Index> idx_buf_;
    uint32_t buf_slot_ = 0;
    Kiv_Index last_;                // last record, buffered ones included
    std::vector<unsigned char> scratch_;
    size_t queued_bytes_ = 0;      // payload bytes waiting in the reorder queue
    Clock clock_;
    std::string write_error_;
    std::string write_error_file_;

    // Cleared by the destructor: a scan that lets window events in learns
    // from it whether the file still exists when they have run.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // Index records read ahead for scans.
    std::vector<unsigned char> block_;
    uint32_t block_first_ = 0;
    uint32_t block_count_ = 0;
};
