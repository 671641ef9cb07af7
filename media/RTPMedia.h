#pragma once
// The RTP medium: records and plays vat, RTP version 1 and RTP version 2
// sessions.
//
// Recording: every datagram of the data or session port is recognised by
// the top two bits of its first byte (0 vat, 1 RTP v1, 2 RTP v2), checked to
// lie within its length, attributed to a source of the sources table (which
// gives each source a random replacement id written into every stored
// packet), stamped with a time in ms on the session clock and marked with
// index flags (NEW_TS new sync unit, NEW_SP new speaker, NEW_FMT new format),
// then written as one record to the medium's files.
//
// Playback: read_next_sync_unit reads one record and queues it prepared for
// sending (vat conference id, PCM decimated or doubled at speeds 2.0 and 0.5,
// markers after jumps and at the end); send_pending_sync_unit re-sequences
// RTP packets per source and sends them. RTP version 2 time stamps follow the
// send time: each packet's send time is the moment its run (one uninterrupted
// playback, begun by a start, a jump, a speed change or a loop round) began on
// the monotonic clock plus its record time's distance from the run's first
// record over the speed, and its stamp is the source's first stamp plus that
// send time's distance from the first packet's in ticks of the payload clock;
// packets of one frame share a stamp. So the stamps run on across a pause or
// a jump as a live sender's do across a silence. A payload type of unknown
// clock, or the keep-recorded option, sends the recorded stamps (scaled at
// speeds 2.0 and 0.5). RTCP of its own goes with them: a sender report and
// SDES (the CNAME and NAME of the source's recorded RTCP) after a source's
// first packet of a playback and then every 5 s, and a BYE when the playback
// stops (once the event loop is back and playback has not resumed, so that a
// jump or a speed change does not end the sources). Recorded RTCP is never replayed; the last vat control packet played
// is repeated every media period.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "media/ClockSkew.h"
#include "media/MBoneMedia.h"
#include "media/RateLimitedLog.h"

class RTPMedia : public MBoneMedia {
public:
    // Receive buffer: the largest UDP datagram, so none is ever cut.
    static constexpr int kMediaBufferSize = 65536;
    // Time stamps derived from a media clock are trusted while they stay
    // within this many ms of the arrival time; beyond it the source's clock
    // is anchored again (a sender that restarted or jumped its time stamps,
    // a reordered packet from before the anchor).
    static constexpr int64_t kMaxClockDriftMs = ClockSkew::kMaxDriftMs;
    // While playing, each sending source sends a sender report this often.
    static constexpr double kReportPeriodMs = 5000;

    RTPMedia(const std::string& filename, int open_mode, const std::string& ipaddr, int port, unsigned short confid,
             unsigned char ttl, int media_nb, const McastJoin& join = McastJoin());
    ~RTPMedia() override;

    // Playback.
    media_rcs read_next_sync_unit(unsigned* ts, float speed, int first) override;
    media_rcs send_pending_sync_unit() override;
    media_rcs start_playing() override;
    media_rcs stop_playing() override;
    media_rcs send_msg(msg_codes code, const std::string& text) override;
    media_rcs send_ctrl() override;
    void media_timeout() override;
    void ctrl_timeout() override;

    // Recording.
    media_rcs start_recording() override;
    media_rcs stop_recording() override;
    void media_data_handle(sockaddr_in* from, Datagram d) override;
    void media_session_handle(sockaddr_in* from, Datagram d) override;
    // Per protocol: the sender's entry, or null when the packet is not to be
    // recorded; they fill hdr. The datagram d has been checked.
    SrcInfo* rtpv0_data_handle(Kiv_Hdr* hdr, sockaddr_in* from, Datagram d);
    SrcInfo* rtpv1_data_handle(Kiv_Hdr* hdr, sockaddr_in* from, Datagram d);
    SrcInfo* rtp_data_handle(Kiv_Hdr* hdr, sockaddr_in* from, Datagram d);
    void rtpv0_session_handle(sockaddr_in* from, Datagram d);
    void rtp_session_handle(sockaddr_in* from, Datagram d);
    void set_exp_nb_of_packets(SrcInfo* s, unsigned short seq);
    // The 16-bit id of the SSRC option of an RTP v1 packet, 0 if none.
    static unsigned short rtpv1_get_ssrc(const char* packet, int len);
    // Stores `id` in the SSRC option of the RTP v1 packet d (of d.len bytes),
    // inserting one when there is none and d has room; returns the new length.
    static int rtpv1_add_ssrc(unsigned short id, Datagram d);

    // Header rewriting and speed adaptation on the send path.
    void rtp_data_pre_send(KivPacket* p);
    void rtpv1_data_pre_send(KivPacket* p);
    void double_pcm(KivPacket* p, int first);
    void half_pcm(KivPacket* p, KivPacket* spare, int first);

    // Clock (Hz) of a dynamic payload type (96-127) as the medium's
    // configuration gives it; 0 forgets it. Other types are ignored.
    void set_payload_clock(int payload_type, uint32_t hz);
    // The clock (Hz) that sent time stamps of a payload type follow: the
    // RTP/AVP clock of a static type, the configured one of a dynamic type;
    // 0 when unknown (the recorded stamps are sent).
    uint32_t playback_clock_of(int payload_type) const;
    // The RTP/AVP profile's clock (Hz) of a static payload type; 0 for a type
    // it does not assign.
    static uint32_t avp_clock_of(int payload_type);
    bool keeps_recorded_time_stamps() const { return keep_recorded_ts_; }

    // ms per time-stamp tick of an RTP payload type; 1.0 and a message for a
    // type the table does not know.
    static float get_rtp_clock(int payload_type);
    // The medium's diagnostics, one line "RTPMedia::<text>" each, on
    // standard error: standard output belongs to the results of a tool.
    static void log(const std::string& text);
    // The same without the message: 0 for a type the table does not know.
    static float rtp_clock_of(int payload_type);
    // Clocks (Hz) of dynamic payload types (96..127) as the session
    // description names them (a=rtpmap); other types and zero clocks are
    // left out. Replaces the clocks set before; recording stamps such
    // packets by them and the replay re-derives their time stamps on them.
    void set_dynamic_clocks(const std::map<int, uint32_t>& hz);
    // Reads the session file's form of those clocks, "96/90000/VP8
    // 97/48000/opus/2" (payload type 96..127 / clock in Hz, then optionally
    // the encoding name and the channels; blank-separated); false and
    // nothing kept when a word is not of that form.
    static bool parse_dynamic_clocks(const std::string& text, std::map<int, uint32_t>* hz);
    // ms per tick of a payload type on this medium: the table's clock, else
    // a dynamic clock set above; 0 when neither knows the type.
    float clock_of(int payload_type) const;
    // Marks the first packet of an audio stream / the last of a video stream
    // (M bit); `rtp` is an RTP v2 header of at least 12 bytes.
    void set_rtp_first_marker(char* rtp);
    void set_rtp_last_marker(char* rtp);

    uint16_t get_rtp_version() const { return rtp_version; }
    // Datagrams and records dropped because they were malformed.
    uint64_t malformed_count() const override { return malformed_log_.events(); }
    uint64_t duplicate_count() const { return duplicates_; }

private:
    // Session time now (ms), a media time mapped onto the session clock.
    uint32_t source_time(SrcInfo* s, uint32_t media_ts, double ms_per_tick, uint32_t now);
    void anchor(SrcInfo* s, uint32_t media_ts, uint32_t now);
    // Makes every active source that sent no data for 30 s inactive.
    void sweep(uint32_t now);
    // A fresh replacement id: non-zero, not the source's own, unused.
    uint32_t draw_id32(uint32_t own);
    uint16_t draw_id16(uint16_t own);
    void forget_source(const SrcInfo* s);
    // The RTP data path shared by versions 1 and 2: a new source's counters,
    // the sequence check (true for a duplicate, which is not stored; a step
    // back restarts the sequence), and the bookkeeping of an accepted packet.
    void init_rtp_source(SrcInfo* s, uint16_t seq);
    bool duplicate_or_restart(SrcInfo* s, uint16_t seq);
    void data_accepted(SrcInfo* s, Kiv_Hdr* hdr, uint16_t seq);
    void clear_sources();
    void malformed(const char* where, const char* why, int len, const sockaddr_in* from);
    void unknown_version(const char* where, const char* p);
    bool report_unknown_marker(const char* rtp, int kind);
    void write_record(const Kiv_Hdr& hdr, const char* payload, const char* where, FILE* out);
    // The checked datagram (not yet rewritten) to the quality ledger, as
    // the sender sent it.
    void feed_ledger(int version, const sockaddr_in* from, Datagram d);
    // The send time (ms, monotonic) of the unit read last; begins a run when
    // one is pending.
    double unit_send_time();
    // Writes the time stamp of an RTP v2 packet about to be sent.
    void restamp(char* rtp);

    // Version bits of the last datagram handled (0x0000 vat, 0x4000 RTP v1,
    // 0x8000 RTP v2). A fresh medium counts as RTP and stays silent until a
    // vat packet was handled.
    uint16_t rtp_version = 0x8000;

    // Memory of the recording handlers, per medium: the previous sender per
    // protocol, and the previous vat format and length.
    SrcInfo* prev_vat_src_ = nullptr;
    SrcInfo* prev_v1_src_ = nullptr;
    SrcInfo* prev_v2_src_ = nullptr;
    int prev_vat_fmt_ = -1;
    int prev_vat_len_ = -1;

    // Memory of the playback path, per medium: the last sequence numbers
    // sent and the last RTP v1 source.
    uint16_t last_seq_sent_ = 0;
    uint16_t last_v1_seq_sent_ = 0;
    SrcInfo* last_v1_src_ = nullptr;
    std::set<uint64_t> marker_reported_;
    std::map<int, float> dynamic_ms_per_tick_;

    // Time stamps on the send path: the option, the clocks of dynamic
    // payload types, the current run (its number, its start on the
    // monotonic clock, its first record time and speed), the latest send
    // time given out and the record time of the unit read last.
    bool keep_recorded_ts_ = false;
    std::map<int, uint32_t> payload_clocks_;
    bool run_pending_ = true;
    uint64_t run_ = 0;
    double run_start_ = 0;
    uint32_t run_first_rec_ = 0;
    float run_speed_ = 1.0f;
    double latest_send_time_ = 0;
    uint32_t unit_rec_ms_ = 0;
    // Per sending source (its id in the recording), kept for the life of the
    // medium so that its stamps run on whatever happens to the sources
    // table: the stamp sent at send time `origin_time` (ms) and the clock
    // (Hz) the stamps follow from there; the recorded and the sent stamp of
    // the last packet, its send time and its run.
    struct SentStamps {
        bool anchored = false;
        uint32_t origin = 0;
        double origin_time = 0;
        uint32_t rate = 0;
        uint32_t last_recorded = 0;
        uint32_t last_sent = 0;
        double last_time = 0;
        uint64_t last_run = 0;
        // Sender report figures: packets and payload octets sent, whether
        // the source sent in the current playback, and when it was last
        // reported (ms, monotonic).
        uint32_t packets = 0;
        uint32_t octets = 0;
        bool sending = false;
        bool bye_pending = false;
        double last_report = 0;
    };
    std::map<uint32_t, SentStamps> stamps_;
    // CNAME and NAME of each source (its id in the recording) as its
    // recorded RTCP gave them.
    struct Names {
        std::string cname;
        std::string name;
    };
    std::map<uint32_t, Names> recorded_names_;
    // Sources whose first report goes out after the packets being sent.
    std::vector<uint32_t> pending_reports_;
    // Takes the names of the sender out of a recorded RTCP compound packet.
    void note_recorded_rtcp(const char* p, size_t len);
    // Sends a sender report and the source's names, with a BYE when `bye`.
    void send_report(uint32_t ssrc, SentStamps& s, bool bye);
    // Sends the goodbye of every source that sent and has not said it yet.
    void send_byes();

    RateLimitedLog malformed_log_;
    RateLimitedLog version_log_;
    uint64_t duplicates_ = 0;
};
