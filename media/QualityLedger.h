#pragma once
// The quality ledger of one medium: what this receiver heard from every
// source, fed one datagram at a time while recording (or from the files of
// a finished recording), and what it did not hear.
//
// Per source (RTP: the SSRC and the sender's address; vat: the sender's
// address and the conference id): packets and bytes, packets lost from the
// sequence numbers, duplicates, packets out of order, the interarrival
// jitter, and the longest silence. Per medium: every datagram (data and
// control), the longest silence of the whole medium, senders that changed
// their SSRC (a new SSRC from an address already heard with another one),
// data of sources beyond kMaxSources, and the datagrams dropped before
// they reached a source:
// malformed ones and those lost in the socket's receive buffer, both
// counted by the receiving code and handed in from outside.
//
// Sequence accounting follows the receiver algorithm of RTP (RFC 3550,
// appendix A.1 and A.3): a 16-bit sequence number is extended with a count
// of wraps, so that 65535 -> 0 is the next packet and not a loss of 65535;
// packets expected = highest extended number - first + 1; lost = expected -
// received, where received counts each sequence number once (a duplicate
// is counted apart and never makes the loss negative). A jump of more than
// kMaxDropout ahead or kMaxMisorder behind is taken as a restart of the
// sender's numbering once the next packet confirms it (until then, and for
// good when none does, the packet counts as out of order); the expected
// and received counts of the numbering before the restart are kept.
//
// Jitter is RFC 3550 appendix A.8: for packets i-1, i of one source with
// arrival times R (in time-stamp units of the payload clock) and RTP time
// stamps S, D = (R_i - S_i) - (R_i-1 - S_i-1), J += (|D| - J) / 16. It is
// kept in time-stamp units and reported in ms through the clock rate.
// Duplicates do not update it; a packet with an unknown clock (rate 0)
// leaves it as it is. vat packets carry a time stamp in 8 kHz units and are
// handled alike when the caller gives that rate.
//
// Times are the caller's: arrival times in microseconds from the start of
// the recording (any origin works as long as it does not go backwards),
// reported in ms. The ledger reads no clock of its own.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// What a datagram carried, as far as the ledger cares.
enum class LedgerProtocol : uint8_t {
    kRtp = 2,    // RTP version 2: SSRC, 16-bit sequence number, time stamp
    kRtpV1 = 1,  // RTP version 1: 16-bit source id option, sequence number, time stamp in ms
    kVat = 0,    // vat: no sequence numbers; a source is a sender and conference id
};

// Names a source within one medium. `addr` is the sender's IPv4 address in
// host order (0 when unknown, as for a source read back from the files).
struct LedgerSourceKey {
    LedgerProtocol protocol = LedgerProtocol::kRtp;
    uint32_t ssrc = 0;  // RTP SSRC or version 1 source id; 0 for vat
    uint32_t addr = 0;
    uint16_t confid = 0;  // vat conference id; 0 for RTP

    bool operator<(const LedgerSourceKey& o) const {
        if (protocol != o.protocol) return protocol < o.protocol;
        if (ssrc != o.ssrc) return ssrc < o.ssrc;
        if (addr != o.addr) return addr < o.addr;
        return confid < o.confid;
    }
    bool operator==(const LedgerSourceKey& o) const {
        return protocol == o.protocol && ssrc == o.ssrc && addr == o.addr && confid == o.confid;
    }
};

// One data datagram of a source.
struct LedgerPacket {
    LedgerSourceKey source;
    uint64_t arrival_us = 0;  // arrival time, microseconds
    uint32_t rtp_ts = 0;      // RTP time stamp (ignored for vat)
    uint32_t clock_rate = 0;  // payload clock in Hz; 0: unknown (no jitter)
    uint16_t seq = 0;         // RTP sequence number (ignored for vat)
    uint32_t bytes = 0;       // datagram length
};

// The figures of one source, as reported and as kept in the sidecar file.
struct SourceFigures {
    LedgerSourceKey source;
    uint64_t packets = 0;  // every data datagram, duplicates included
    uint64_t bytes = 0;
    uint64_t expected = 0;  // from the sequence numbers (0 for vat)
    uint64_t lost = 0;      // expected - received, never below 0
    uint64_t duplicates = 0;
    uint64_t out_of_order = 0;       // arrived after a higher sequence number
    uint64_t sequence_restarts = 0;  // numbering jumped and went on from there
    double jitter_ts = 0.0;          // interarrival jitter, time-stamp units
    double jitter_ms = 0.0;          // the same in ms (0 without a clock rate)
    uint32_t clock_rate = 0;         // Hz, of the last packet
    uint64_t first_ms = 0;           // arrival of the first and last packet
    uint64_t last_ms = 0;
    uint64_t longest_silence_ms = 0;        // longest time between two packets
    uint64_t longest_silence_start_ms = 0;  // arrival of the packet before it

    bool operator==(const SourceFigures& o) const;
};

// The figures of one medium and its sources (sources in key order).
struct MediumFigures {
    uint64_t datagrams = 0;  // data and control datagrams that reached the ledger
    uint64_t bytes = 0;
    uint64_t malformed = 0;  // dropped before parsing got through
    // Lost in the receive buffer; -1 when not known (a ledger computed
    // from the files cannot know it).
    int64_t buffer_drops = 0;
    uint64_t ssrc_changes = 0;  // a sender address went on with another SSRC
    // Data datagrams of sources beyond kMaxSources, counted for the medium
    // only (a sender that makes up a new SSRC per packet cannot grow the
    // ledger without bound).
    uint64_t untracked = 0;
    uint64_t first_ms = 0;
    uint64_t last_ms = 0;
    uint64_t longest_silence_ms = 0;
    uint64_t longest_silence_start_ms = 0;
    // Computed from the recording's files after the fact (no addresses,
    // no receive-buffer drops), not heard live.
    bool from_files = false;
    std::vector<SourceFigures> sources;

    bool operator==(const MediumFigures& o) const;
};

class QualityLedger {
public:
    // Sequence jumps taken as loss (ahead) or as late packets (behind), as
    // in RFC 3550 A.1: larger jumps are a restart of the numbering.
    static constexpr uint16_t kMaxDropout = 3000;
    static constexpr uint16_t kMaxMisorder = 100;
    // Sequence numbers remembered per source to recognise duplicates (a
    // power of two: the bitmap is indexed by the low bits).
    static constexpr uint32_t kSeenWindow = 1024;
    static_assert((kSeenWindow & (kSeenWindow - 1)) == 0, "kSeenWindow must be a power of two");
    // Sources followed one by one; a conference has a few dozen.
    static constexpr size_t kMaxSources = 4096;

    // One data datagram of a source.
    void add_data(const LedgerPacket& packet);
    // One control datagram (RTCP, vat control): counts for the medium only.
    void add_control(uint64_t arrival_us, uint32_t bytes);
    // The recording ended at this time: a silence up to it counts.
    void close_at(uint64_t end_us);
    // Counters kept by the receiving code.
    void add_malformed(uint64_t count) { malformed_ += count; }
    void set_buffer_drops(int64_t total) { buffer_drops_ = total; }

    MediumFigures figures() const;
    size_t source_count() const { return sources_.size(); }

    // Clock rate of an RTP version 2 payload type in Hz as the recorder
    // derives record times from it; 0 for dynamic and unknown types.
    static uint32_t clock_rate_of(int payload_type);

private:
    struct SourceState {
        SourceFigures fig;
        bool has_seq = false;
        uint16_t max_seq = 0;
        int64_t cycles = 0;     // wraps seen, times 65536
        uint32_t base_ext = 0;  // first extended number of this numbering
        uint32_t bad_seq = 0;   // a large jump waits for this number
        bool bad_pending = false;
        uint64_t received = 0;        // distinct numbers of this numbering
        uint64_t prior_expected = 0;  // of numberings before a restart
        uint64_t prior_received = 0;
        std::vector<uint64_t> seen;  // bitmap of the last kSeenWindow numbers
        bool has_transit = false;
        int32_t transit = 0;
        double jitter = 0.0;
        uint64_t last_us = 0;
    };

    void account_sequence(SourceState* s, const LedgerPacket& p, bool* duplicate);
    static void start_numbering(SourceState* s, uint16_t first, uint16_t last);
    static void advance_to(SourceState* s, int64_t ext);
    static bool test_and_set_seen(SourceState* s, int64_t ext);
    void note_medium_arrival(uint64_t arrival_us, uint32_t bytes);
    void update_jitter(SourceState* s, const LedgerPacket& p);

    std::map<LedgerSourceKey, SourceState> sources_;
    std::map<uint32_t, uint32_t> last_ssrc_of_addr_;
    uint64_t datagrams_ = 0;
    uint64_t bytes_ = 0;
    uint64_t malformed_ = 0;
    int64_t buffer_drops_ = 0;
    uint64_t ssrc_changes_ = 0;
    uint64_t untracked_ = 0;
    bool any_ = false;
    uint64_t first_us_ = 0;
    uint64_t last_us_ = 0;
    uint64_t longest_silence_us_ = 0;
    uint64_t longest_silence_start_us_ = 0;
};
