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
// RTP time stamps scaled at those speeds, markers after jumps and at the
// end); send_pending_sync_unit re-sequences RTP packets per source and sends
// them. Recorded RTCP is never replayed; the last vat control packet played
// is repeated every media period.

#include <cstdint>
#include <map>
#include <set>
#include <string>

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
    static constexpr int64_t kMaxClockDriftMs = 5000;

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

    // ms per time-stamp tick of an RTP payload type; 1.0 and a message for a
    // type the table does not know.
    static float get_rtp_clock(int payload_type);
    // The same without the message: 0 for a type the table does not know.
    static float rtp_clock_of(int payload_type);
    // Clocks (Hz) of dynamic payload types (96..127) as the session
    // description names them (a=rtpmap); other types and zero clocks are
    // left out. Replaces the clocks set before.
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

    RateLimitedLog malformed_log_;
    RateLimitedLog version_log_;
    uint64_t duplicates_ = 0;
};
