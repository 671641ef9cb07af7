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
#include <memory>
#include <string>
#include <vector>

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

// The header the media engine hands to write() and gets back from read(),
// in host byte order. `seq` is only a secondary ordering key of the reorder
// queue (the packet's sequence number); it is not stored in the files.
struct Kiv_Hdr {
    uint32_t ts = 0;
    uint8_t channel = 0;
    uint8_t flags = 0;
    uint16_t len = 0;
    uint16_t seq = 0;
};

// A header plus its payload (a heap copy owned by the packet; null when
// `len` is 0). Whoever writes or sends the packet releases the payload.
struct KivPacket {
    Kiv_Hdr hdr;
    std::unique_ptr<char[]> data;

    KivPacket() = default;
    KivPacket(const Kiv_Hdr& h, std::unique_ptr<char[]> d) : hdr(h), data(std::move(d)) {}
};

// Queue order: ts, then seq, then channel, all unsigned; smallest first.
inline bool operator<(const KivPacket& a, const KivPacket& b) {
    if (a.hdr.ts != b.hdr.ts) return a.hdr.ts < b.hdr.ts;
    if (a.hdr.seq != b.hdr.seq) return a.hdr.seq < b.hdr.seq;
    return a.hdr.channel < b.hdr.channel;
}
inline bool operator<=(const KivPacket& a, const KivPacket& b) { return !(b < a); }
inline bool operator>(const KivPacket& a, const KivPacket& b) { return b < a; }

class KivFile {
public:
    // Size of one index record and of the magic line plus ESC.
    static constexpr int kRecordSize = 12;
    static constexpr int kHeaderSize = 20;
    static constexpr const char* kIdxMagic = "<MBONE_KIV_IDX 1.0>";
    static constexpr const char* kRecMagic = "<MBONE_KIV_REC 1.0>";

    // queue_depth: packets held back for reordering (the media engine passes
    // 100); 0 writes every packet at once.
    explicit KivFile(int queue_depth);
    ~KivFile();
    KivFile(const KivFile&) = delete;
    KivFile& operator=(const KivFile&) = delete;

    // Opens prefix.rec / prefix.idx, creating both when neither exists and
    // writing is allowed. Returns KIV_READ_ONLY or KIV_READ_WRITE, or a code
    // above KIV_OK on failure.
    int open(const std::string& prefix, int read_only);
    // Access check on both names (effective user and group); sets the two
    // missing flags. KIV_READ_ONLY, KIV_READ_WRITE or a failure code.
    int check_stat(int* idx_missing, int* rec_missing);
    // Writes out the queue, closes both files. KIV_OK, KIV_NOT_OPEN, or the
    // code of a write that failed while flushing.
    int close();
    // Size of the index file in bytes.
    int get_file_size();

    // Stores one packet through the reorder queue (a null header is ignored).
    int write(const Kiv_Hdr* header, const char* payload);
    // Appends one packet to the files at once; releases its payload.
    int write_pq(KivPacket* packet);
    // Writes out every queued packet in queue order.
    int flush_pq();

    // Delivers the current record and its payload, then advances. The
    // payload is a fresh buffer owned by the caller (null without payload).
    // KIV_OK, or KIV_END when the delivered record was the last one.
    int read(Kiv_Hdr* header, std::unique_ptr<char[]>* payload);
    // The same with a buffer from new[] that the caller releases with delete[].
    int read(Kiv_Hdr* header, char** payload);
    // Reads the current record's payload into *payload (room for `len` bytes).
    int read_data(char** payload);
    // Move the current record one forward / one back.
    int read_next_hdr();
    int read_prev_hdr();
    // Move the index position by one record, the current record unchanged.
    int skip_to_next_hdr();
    int skip_to_prev_hdr();

    // Navigation.
    int goto_start();
    int goto_end();
    // Time stamp of the last record (0 without records; KIV_NOT_OPEN when closed).
    uint32_t length();
    int goto_ts(uint32_t ts, int* diff);
    int goto_next_index(uint8_t mask);
    int goto_prev_index(uint8_t mask);
    int goto_next_blank(uint32_t gap, uint32_t* start);
    int goto_prev_blank(uint32_t gap, uint32_t* start);

    // Index marks.
    int set_index(uint8_t marks, Kiv_Index* out);
    int write_index(uint8_t marks, Kiv_Index* out);
    int delete_index(uint32_t ts, uint8_t marks);
    int delete_all_indices(uint8_t marks, int from_start);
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
    const std::string& data_name() const { return rec_name_; }
    const std::string& index_name() const { return idx_name_; }

private:
    struct Closer {
        void operator()(FILE* f) const {
            if (f != nullptr) std::fclose(f);
        }
    };
    using Stream = std::unique_ptr<FILE, Closer>;

    // Writes out queue and pending buffers before any read or positioning.
    int flush_if_needed();
    // Writes the buffered payloads, then the buffered index records.
    int commit();
    void drop_pending();
    // Reads record n (0-based) of the committed index; false on failure.
    bool read_record(uint32_t n, Kiv_Index* out, int* rc);
    // Rewrites record n in place with `rec`.
    int rewrite_record(uint32_t n, const Kiv_Index& rec);
    void set_empty_current();
    uint32_t logical_count() const;
    int load_after_open();

    Stream rec_;                    // data file (null while closed)
    Stream idx_;                    // index file (null while closed)
    Kiv_Index cur_;                 // current record (host order)
    std::string rec_name_;
    std::string idx_name_;
    uint32_t pos_ = 0;              // records before the index position
    uint32_t scan_pos_ = 0;         // listing: records before the scan position
    uint8_t scan_mask_ = 0;
    std::vector<KivPacket> queue_;  // reorder queue, a min-heap
    bool flushed_ = true;
    bool writable_ = false;
    bool read_only_open_ = true;
    int depth_;
    uint8_t pending_marks_ = 0;

    // Committed state of the files.
    uint32_t n_disk_ = 0;           // whole, deliverable index records on disk
    Kiv_Index last_disk_;           // record n_disk_ - 1 (valid when n_disk_ > 0)
    uint64_t rec_end_ = 0;          // end of the data file (where payloads go)
    uint64_t idx_phys_ = 0;         // bytes in the index file (may hold a torn tail)
    uint64_t rec_phys_ = 0;         // bytes in the data file

    // Appended but not yet written out: payload bytes and index records.
    std::vector<char> rec_buf_;
    std::vector<Kiv_Index> idx_buf_;
    uint32_t buf_slot_ = 0;         // record number of idx_buf_[0]
    Kiv_Index last_;                // logical last record (valid when logical_count() > 0)
};
