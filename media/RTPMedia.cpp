// RTPMedia: construction and the recording path.
#include "media/RTPMedia.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "media/ByteView.h"
#include "media/PacketFormat.h"
#include "media/Random.h"

namespace {

// Both the MRC_TIME event and the sweep are gated on a source's last_speaker_time plus this, so
// each source triggers them at most once per 10 s of its stamps.
constexpr uint32_t kTimeReportMs = 10000;  // MRC_TIME at most this often per source
// Signed, because sweep compares it with a signed difference of two ms counters.
constexpr int32_t kSilenceMs = 30000;      // a source without data this long is inactive

// Host order, with 0 when there is no sender; the sources table and the ledger key both take this
// value.
uint32_t sender_addr(const sockaddr_in* from) { return from != nullptr ? ntohl(from->sin_addr.s_addr) : 0; }

// Printable sender address for log lines; "?" stays when there is no sender.
std::string addr_text(const sockaddr_in* from) {
    char text[INET_ADDRSTRLEN] = "?";
    if (from != nullptr) inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
    return text;
}

}  // namespace

// kMediaBufferSize is handed to the base as the receive buffer, so a datagram of any UDP size fits
// and rtpv1_add_ssrc has room to grow a record by 4 bytes.
RTPMedia::RTPMedia(const std::string& filename, int open_mode, const std::string& ipaddr, int port,
                   unsigned short confid, unsigned char ttl, int media_nb, const McastJoin& join)
    : MBoneMedia(filename, open_mode, ipaddr, port, confid, ttl, 1, kMediaBufferSize, 0, 0, media_nb, join) {
    name = "RTPMedia";
    media_fmt = MEDIA_FMT_RTP;
}

// The goodbyes of the sources that sent go out before the medium's own BYE message.
RTPMedia::~RTPMedia() {
    send_byes();
    send_msg(MSG_BYE, "");
}

// Starting with an empty table means no sender, pointer or counter carries over from an earlier
// recording.
media_rcs RTPMedia::start_recording() {
    clear_sources();
    return MRC_OK;
}

media_rcs RTPMedia::stop_recording() {
    clear_sources();
    return MRC_OK;
}

// The prev_ and last_v1_ pointers point into the table, so they are reset together with it; kept,
// they would refer to erased entries.
void RTPMedia::clear_sources() {
    sources.clear();
    prev_vat_src_ = prev_v1_src_ = prev_v2_src_ = nullptr;
    last_v1_src_ = nullptr;
}

// Every remembered pointer equal to s is cleared before the entry is erased, because the
// comparisons need s while it is still in the table.
void RTPMedia::forget_source(const SrcInfo* s) {
    if (prev_vat_src_ == s) prev_vat_src_ = nullptr;
    if (prev_v1_src_ == s) prev_v1_src_ = nullptr;
    if (prev_v2_src_ == s) prev_v2_src_ = nullptr;
    if (last_v1_src_ == s) last_v1_src_ = nullptr;
    sources.erase(s);
}

// Both messages go through malformed_log_, whose event count malformed_count() returns; the text
// is built in a lambda handed to report.
void RTPMedia::malformed(const char* where, const char* why, int len, const sockaddr_in* from) {
    malformed_log_.report(stderr, [&] {
        // A null sender marks a record read from the files rather than a datagram off the network.
        if (from == nullptr)  // a stored record on the playback path
            return std::string("RTPMedia::") + where + "(): malformed record skipped (" + why + ", " +
                   std::to_string(len) + " bytes)";
        return std::string("RTPMedia::") + where + "(): malformed datagram dropped (" + why + ", " +
               std::to_string(len) + " bytes from " + addr_text(from) + ")";
    });
}

// Callers reach this only with at least two bytes, so get_be16 reads inside the datagram; the
// version is shown in the same bit position as rtp_version.
void RTPMedia::unknown_version(const char* where, const char* p) {
    version_log_.report(stderr, [&] {
        unsigned flags = get_be16(p);
        return std::string("RTPMedia::") + where + "(): Unknown RTP version " +
               std::to_string(static_cast<unsigned>((static_cast<uint8_t>(p[0]) & 0xC0) << 8)) +
               " flags: " + std::to_string(flags) + "/" + std::to_string(flags) + ".";
    });
}

// Draws until the id is non-zero, differs from the source's own and is not in use, so two sources
// never share a replacement id.
uint32_t RTPMedia::draw_id32(uint32_t own) {
    uint32_t id;
    do id = random32();
    while (id == 0 || id == own || sources.id_in_use(id));
    return id;
}

// The 16-bit counterpart, for the source ids of RTP version 1.
uint16_t RTPMedia::draw_id16(uint16_t own) {
    uint16_t id;
    do id = static_cast<uint16_t>(random16());
    while (id == 0 || id == own || sources.id_in_use(id));
    return id;
}

// Example of the signed difference: now 5000 after the ms counter wrapped, last_data_time
// 4294967000; the unsigned difference is 5296, well under 30000, so the source stays active.
void RTPMedia::sweep(uint32_t now) {
    // Differences are taken signed: a packet stamped slightly ahead of the
    // clock must not look 49 days old.
    for (auto& [key, s] : sources)
        if (s.active && static_cast<int32_t>(now - s.last_data_time) >= kSilenceMs) s.active = 0;
}

// Later stamps of this source are mapped from this pairing of media time and arrival time.
void RTPMedia::anchor(SrcInfo* s, uint32_t media_ts, uint32_t now) {
    s->clock.anchor(media_ts, now);
}

uint32_t RTPMedia::source_time(SrcInfo* s, uint32_t media_ts, double ms_per_tick, uint32_t now) {
    // The media clock smooths the network's jitter; the estimator keeps it
    // on the arrival times (a sender's clock off its nominal rate) and
    // anchors it again at a packet too far from its arrival.
    return static_cast<uint32_t>(s->clock.stamp(media_ts, ms_per_tick, now));
}

// A failed write is logged to `out` and reported through write_failed; the record is not retried.
void RTPMedia::write_record(const Kiv_Hdr& hdr, const char* payload, const char* where, FILE* out) {
    int rc = media_file.write(&hdr, payload);
    if (rc != KIV_OK) {
        std::fprintf(out, "RTPMedia::%s media_file.write() failed (%d).\n", where, rc);
        write_failed(rc);
    }
}

// Order: reject empty datagrams, classify by version, check the length, feed the ledger, let the
// protocol handler fill the header, send the time event, then write if the source is active.
void RTPMedia::media_data_handle(sockaddr_in* from, Datagram d) {
    const int len = d.len;
    if (len <= 0) {
        malformed("media_data_handle", "empty datagram", len, from);
        return;
    }
    ByteView v = d.view();
    int version = pkt::version_of(v.u8(0));
    const char* bad = nullptr;
    switch (version) {
    case 0: bad = pkt::check_vat_data(v); break;
    case 1: bad = pkt::check_rtpv1_data(v); break;
    case 2: bad = pkt::check_rtp_data(v); break;
    default:
        // unknown_version reads two bytes, so a shorter datagram is reported as malformed instead.
        if (len < 2) {
            malformed("media_data_handle", "truncated header", len, from);
        } else {
            unknown_version("media_data_handle", d.data);
        }
        return;
    }
    if (bad != nullptr) {
        malformed("media_data_handle", bad, len, from);
        return;
    }
    // Set only after the checks pass, so a bad datagram never changes the version reported for the
    // medium.
    rtp_version = static_cast<uint16_t>((v.u8(0) & 0xC0) << 8);
    // The ledger is fed before the handlers because they rewrite ids and v1 options in place; it
    // also sees duplicates and other-conference packets that are not recorded.
    feed_ledger(version, from, d);
    Kiv_Hdr hdr;
    // The handlers add flags with |=, so the header starts from 0; ts is filled by every handler.
    hdr.ts = 0;
    hdr.channel = KIV_CH_DATA;
    hdr.flags = 0;
    hdr.len = static_cast<uint16_t>(len);
    SrcInfo* s = version == 0   ? rtpv0_data_handle(&hdr, from, d)
                 : version == 1 ? rtpv1_data_handle(&hdr, from, d)
                                : rtp_data_handle(&hdr, from, d);
    // Null means not recorded: another conference, or a duplicate.
    if (s == nullptr) return;
    // Example: last_speaker_time 20000 and hdr.ts 30000 gives one MRC_TIME and a sweep; the
    // handlers set last_speaker_time on each new sync unit.
    if (s->last_speaker_time + kTimeReportMs <= hdr.ts) {
        s->last_speaker_time = hdr.ts;
        call_event_hdlr(MRC_TIME, hdr.ts);
        sweep(hdr.ts);
    }
    // The vat handler does not call data_accepted, so its data and medium times are updated here.
    if (version == 0) {
        s->last_data_time = hdr.ts;
        last_packet_time = hdr.ts;
    }
    // The sweep above can have cleared the flag; only records of active sources are written.
    if (!s->active) return;
    write_record(hdr, d.data, "media_data_handle()", stderr);
}

// The arrival time is the ms clock times 1000, so the ledger gets microseconds at ms resolution.
void RTPMedia::feed_ledger(int version, const sockaddr_in* from, Datagram d) {
    const char* p = d.data;
    const int len = d.len;
    LedgerPacket lp;
    lp.source.addr = sender_addr(from);
    lp.bytes = static_cast<uint32_t>(len);
    lp.arrival_us = uint64_t{now_ms()} * 1000;
    // All three protocols carry their time stamp in bytes 4 to 7.
    lp.rtp_ts = get_be32(p + 4);
    switch (version) {
    case 0:
        // The same conference test as rtpv0_data_handle, so the ledger counts what the files
        // record.
        if (get_be16(p + 2) != confid) return;  // another conference: not recorded
        lp.source.protocol = LedgerProtocol::kVat;
        lp.source.confid = confid;
        lp.clock_rate = 8000;
        break;
    case 1:
        lp.source.protocol = LedgerProtocol::kRtpV1;
        lp.source.ssrc = rtpv1_get_ssrc(p, len);
        lp.seq = get_be16(p + 2);
        // RTP version 1 time stamps are in ms, hence a 1000 Hz clock.
        lp.clock_rate = 1000;
        break;
    default:
        lp.source.protocol = LedgerProtocol::kRtp;
        lp.source.ssrc = get_be32(p + 8);
        lp.seq = get_be16(p + 2);
        // A dynamic or unknown type gives 0, which leaves the ledger's jitter unchanged.
        lp.clock_rate = QualityLedger::clock_rate_of(pkt::rtp_pt(p));
        break;
    }
    note_quality_data(lp);
}

// vat sources are keyed by address with id 0 and get no replacement id.
SrcInfo* RTPMedia::rtpv0_data_handle(Kiv_Hdr* hdr, sockaddr_in* from, Datagram d) {
    char* p = d.data;
    if (get_be16(p + 2) != confid) return nullptr;
    uint32_t addr = sender_addr(from);
    SrcInfo* s = sources.find(addr, 0);
    if (s == nullptr) s = sources.insert(addr, 0, 0);
    // A fresh entry starts inactive, so the test below opens a sync unit for its first packet.
    if (s->is_new) {
        s->is_new = 0;
        s->active = 0;
        s->cycles = s->expected = 0;
        s->name.clear();
        hdr->flags |= NEW_SP;
    }
    uint32_t now = now_ms();
    // The 8 kHz stamp becomes ms: 8000 ticks times 0.125 is 1000 ms.
    uint32_t media_ms = static_cast<uint32_t>(std::llround(get_be32(p + 4) * 0.125));
    bool was_active = s->active != 0;
    // A sync unit starts when the source was inactive or the packet opens a talkspurt; the bit is
    // set in the stored packet, and the record takes the arrival time and re-anchors the clock.
    if (!was_active || (static_cast<uint8_t>(p[1]) & pkt::kVatTalkspurt)) {
        p[1] = static_cast<char>(static_cast<uint8_t>(p[1]) | pkt::kVatTalkspurt);
        hdr->flags |= NEW_TS;
        anchor(s, media_ms, now);
        s->last_data_time = s->last_speaker_time = now;
        hdr->ts = now;
    } else {
        hdr->ts = source_time(s, media_ms, 1.0, now);
    }
    // NEW_SP only when a different vat sender resumes after being inactive.
    if (s != prev_vat_src_ && !was_active) hdr->flags |= NEW_SP;
    prev_vat_src_ = s;
    int format = pkt::vat_format(p);
    // Format and length are compared with the previous vat packet of any source; the initial -1
    // flags the first packet.
    if (format != prev_vat_fmt_ || hdr->len != prev_vat_len_) {
        hdr->flags |= NEW_FMT;
        prev_vat_fmt_ = format;
        prev_vat_len_ = hdr->len;
    }
    // Set last, so was_active above reflects the state before this packet.
    s->active = 1;
    set_led(2);
    return s;
}

void RTPMedia::init_rtp_source(SrcInfo* s, uint16_t seq) {
    s->is_new = 0;
    s->active = 0;
    s->cycles = s->expected = 0;
    s->name.clear();
    s->base_seq = s->max_seq = seq;
}

// With max_seq 10: 11 is accepted, 10 is a counted duplicate, 7 restarts base and max there, and
// 15 is accepted without a check.
bool RTPMedia::duplicate_or_restart(SrcInfo* s, uint16_t seq) {
    // The cast makes 0 the successor of 65535.
    if (seq == static_cast<uint16_t>(s->max_seq + 1)) return false;
    if (seq == s->max_seq) {
        ++duplicates_;  // the same packet again: stored once only
        return true;
    }
    if (seq < s->max_seq) s->base_seq = s->max_seq = seq;
    return false;
}

// Runs after set_exp_nb_of_packets, which needs the previous max_seq.
void RTPMedia::data_accepted(SrcInfo* s, Kiv_Hdr* hdr, uint16_t seq) {
    hdr->seq = seq;
    s->max_seq = seq;
    s->last_data_time = hdr->ts;
    last_packet_time = hdr->ts;
    s->active = 1;
    set_led(2);
}

SrcInfo* RTPMedia::rtp_data_handle(Kiv_Hdr* hdr, sockaddr_in* from, Datagram d) {
    char* p = d.data;
    uint16_t seq = get_be16(p + 2);
    uint32_t media_ts = get_be32(p + 4);
    uint32_t ssrc = get_be32(p + 8);
    int pt = pkt::rtp_pt(p);
    uint32_t addr = sender_addr(from);
    SrcInfo* s = sources.find(addr, ssrc);
    // A new source gets a random 32-bit replacement id other than its own SSRC.
    if (s == nullptr) s = sources.insert(addr, ssrc, draw_id32(ssrc));
    if (s->is_new) {
        init_rtp_source(s, seq);
        s->payload_type = static_cast<uint8_t>(pt);
        hdr->flags |= NEW_SP | NEW_FMT;
    }
    uint32_t now = now_ms();
    bool was_active = s->active != 0;
    // The unknown-clock message appears once per source, guarded by clock_unknown_reported.
    float clock = clock_of(pt);
    if (clock == 0.0f && !s->clock_unknown_reported) {
        // The table does not know this type's clock (dynamic types, most
        // newer codecs): such packets are stamped with their arrival time,
        // so that a stream records with its real duration.
        log("get_rtp_clock() unknown payload type " + std::to_string(pt));
        s->clock_unknown_reported = true;
    }
    if (!was_active) {
        anchor(s, media_ts, now);
        s->last_data_time = s->last_speaker_time = now;
        hdr->ts = now;
        hdr->flags |= NEW_TS;
    } else if (clock == 0.0f) {
        hdr->ts = now;
    } else {
        hdr->ts = source_time(s, media_ts, clock, now);
    }
    // Only an active source is checked; a source becoming active takes its sequence number as it
    // is.
    if (was_active && duplicate_or_restart(s, seq)) return nullptr;
    if (!was_active && s != prev_v2_src_) hdr->flags |= NEW_SP;
    prev_v2_src_ = s;
    // A payload type change marks a new format; a new source was already flagged when its entry
    // was set up.
    if (pt != s->payload_type) {
        hdr->flags |= NEW_FMT;
        s->payload_type = static_cast<uint8_t>(pt);
    }
    set_exp_nb_of_packets(s, seq);
    // The replacement SSRC goes into bytes 8 to 11 of the stored packet.
    put_be32(p + 8, s->new_ssrc);
    data_accepted(s, hdr, seq);
    return s;
}

SrcInfo* RTPMedia::rtpv1_data_handle(Kiv_Hdr* hdr, sockaddr_in* from, Datagram d) {
    char* p = d.data;
    // The first byte is rewritten from confid before the rest of the header is read.
    p[0] = static_cast<char>(pkt::rtpv1_channel_byte(static_cast<uint8_t>(p[0]), confid));
    uint16_t seq = get_be16(p + 2);
    uint32_t media_ts = get_be32(p + 4);
    uint16_t id = rtpv1_get_ssrc(p, hdr->len);
    uint32_t addr = sender_addr(from);
    SrcInfo* s = sources.find(addr, id);
    if (s == nullptr) s = sources.insert(addr, id, draw_id16(id));
    if (s->is_new) {
        init_rtp_source(s, seq);
        hdr->flags |= NEW_SP;
    }
    uint32_t now = now_ms();
    bool was_active = s->active != 0;
    if (!was_active) {
        anchor(s, media_ts, now);
        s->last_data_time = s->last_speaker_time = now;
        hdr->ts = now;
        hdr->flags |= NEW_TS;
    } else {
        hdr->ts = source_time(s, media_ts, 1.0, now);
    }
    if (was_active && duplicate_or_restart(s, seq)) return nullptr;
    if (!was_active && s != prev_v1_src_) hdr->flags |= NEW_SP;
    prev_v1_src_ = s;
    // rtpv1_add_ssrc takes the length from d, and hdr->len becomes its result, 4 bytes more when
    // an option was inserted.
    d.len = hdr->len;
    hdr->len = static_cast<uint16_t>(rtpv1_add_ssrc(static_cast<uint16_t>(s->new_ssrc), d));
    data_accepted(s, hdr, seq);
    return s;
}

// The expected count is read before this packet's wrap is counted: with cycles 0, base 100 and seq
// 149 it is 50.
void RTPMedia::set_exp_nb_of_packets(SrcInfo* s, unsigned short seq) {
    s->expected = s->cycles * 65536 + seq - s->base_seq + 1;
    // A step down from max_seq counts one wrap; a step up of more than half the number space takes
    // one back.
    if (seq > s->max_seq && seq - s->max_seq > 0x8000)
        --s->cycles;
    else if (seq < s->max_seq)
        ++s->cycles;
}

// 0 for a null or empty packet, options that do not walk, or no SSRC option; the id sits two bytes
// into the option.
unsigned short RTPMedia::rtpv1_get_ssrc(const char* packet, int len) {
    if (packet == nullptr || len <= 0) return 0;
    ByteView v(packet, static_cast<size_t>(len));
    pkt::V1Options o;
    if (!pkt::walk_rtpv1_options(v, &o) || o.ssrc_at < 0) return 0;
    return v.be16(static_cast<size_t>(o.ssrc_at) + 2);
}

int RTPMedia::rtpv1_add_ssrc(unsigned short id, Datagram d) {
    char* p = d.data;
    const int len = d.len;
    ByteView v = d.view();
    pkt::V1Options o;
    if (!pkt::walk_rtpv1_options(v, &o)) return len;  // checked on arrival; never here
    // An existing option is overwritten in place and the length stays.
    if (o.ssrc_at >= 0) {
        put_be16(p + o.ssrc_at + 2, id);
        return len;
    }
    // No SSRC option: the new one goes where the walk ended and becomes the
    // last option; the option that was last is not any more.
    if (static_cast<uint8_t>(p[1]) & pkt::kV1Options) {
        size_t off = pkt::kRtpV1Header;
        while (off < o.end) {
            size_t words = static_cast<uint8_t>(p[off + 1]);
            p[off] = static_cast<char>(static_cast<uint8_t>(p[off]) & ~pkt::kV1OptLast);
            off += 4 * words;
        }
    }
    if (len + 4 > d.room) return len;  // cannot happen: the receive buffer holds 64 KiB
    size_t k = o.end;
    // The tail moves 4 bytes up to open a gap at o.end, which is filled with an SSRC option of one
    // word marked last.
    std::memmove(p + k + 4, p + k, static_cast<size_t>(len) - k);
    p[k] = static_cast<char>((pkt::kV1OptSsrc << 1) | pkt::kV1OptLast);
    p[k + 1] = 1;
    put_be16(p + k + 2, id);
    // The options flag is set because the packet may have had no options before.
    p[1] = static_cast<char>(static_cast<uint8_t>(p[1]) | pkt::kV1Options);
    return len + 4;
}

// RTCP and RTP version 1 control both go to rtp_session_handle, which picks the check by version.
void RTPMedia::media_session_handle(sockaddr_in* from, Datagram d) {
    const int len = d.len;
    if (len <= 0) {
        malformed("media_session_handle", "empty datagram", len, from);
        return;
    }
    int version = pkt::version_of(static_cast<uint8_t>(d.data[0]));
    switch (version) {
    case 0: rtpv0_session_handle(from, d); break;
    case 1:
    case 2: rtp_session_handle(from, d); break;
    default:
        if (len < 2)
            malformed("media_session_handle", "truncated header", len, from);
        else
            unknown_version("media_session_handle", d.data);
        break;
    }
}

void RTPMedia::rtp_session_handle(sockaddr_in* from, Datagram d) {
    char* p = d.data;
    const int len = d.len;
    ByteView v = d.view();
    const char* bad = pkt::version_of(v.u8(0)) == 2 ? pkt::check_rtcp(v) : pkt::check_rtpv1_ctrl(v);
    if (bad != nullptr) {
        malformed("rtp_session_handle", bad, len, from);
        return;
    }
    uint32_t now = now_ms();
    Kiv_Hdr hdr;
    hdr.ts = now;
    hdr.channel = KIV_CH_SESSION;
    hdr.flags = 0;
    hdr.len = static_cast<uint16_t>(len);
    uint32_t addr = sender_addr(from);
    // The sender's id is read from bytes 4 to 7 and replaced in the stored packet by the
    // replacement id.
    uint32_t ssrc = get_be32(p + 4);
    SrcInfo* s = sources.find(addr, ssrc);
    if (s == nullptr) {
        s = sources.insert(addr, ssrc, draw_id32(ssrc));
        s->last_speaker_time = now;
    }
    put_be32(p + 4, s->new_ssrc);
    last_packet_time = now;
    // Control is stored only for sources that the data handlers have made active.
    if (s->active) {
        int rc = media_file.write(&hdr, p);
        if (rc != KIV_OK) {
            log("data_read_handle() media_file.write() failed (" + std::to_string(rc) + ").");
            write_failed(rc);
            return;
        }
    }
    set_led(2);
}

void RTPMedia::rtpv0_session_handle(sockaddr_in* from, Datagram d) {
    char* p = d.data;
    const int len = d.len;
    ByteView v = d.view();
    if (const char* bad = pkt::check_vat_ctrl(v)) {
        malformed("rtpv0_session_handle", bad, len, from);
        return;
    }
    // Control of another conference is ignored without a log line.
    if (v.be16(2) != confid) return;
    uint8_t type = v.u8(1);
    size_t tool_len = std::strlen(tool_name);
    // This program's own status messages (ID texts starting with its name).
    if (type == pkt::kVatCtrlId && std::strncmp(p + 4, tool_name, tool_len) == 0) return;
    uint32_t now = now_ms();
    Kiv_Hdr hdr;
    hdr.ts = now;
    hdr.channel = KIV_CH_SESSION;
    hdr.flags = 0;
    hdr.len = static_cast<uint16_t>(len);
    uint32_t addr = sender_addr(from);
    SrcInfo* s = sources.find(addr, 0);
    if (s == nullptr) {
        s = sources.insert(addr, 0, 0);
        s->last_speaker_time = now;
    } else if (s->last_speaker_time + kTimeReportMs <= now) {
        s->last_speaker_time = now;
        sweep(now);
    }
    last_packet_time = now;
    if (s->active) {
        // Only the first ID text names the source.
        if (type == pkt::kVatCtrlId && s->name.empty()) s->name = p + 4;  // NUL checked above
        // After this call s is erased; the write below uses only hdr and p.
        if (type == pkt::kVatCtrlDone) forget_source(s);
        int rc = media_file.write(&hdr, p);
        if (rc != KIV_OK) {
            log("rtpv0_session_handle() media_file.write() failed (" + std::to_string(rc) + ").");
            write_failed(rc);
            return;
        }
    }
    set_led(2);
}

void RTPMedia::log(const std::string& text) {
    // One write per line, so that lines of several media do not mix.
    std::fprintf(stderr, "RTPMedia::%s\n", text.c_str());
}
