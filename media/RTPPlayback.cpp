// RTPMedia: the playback path, the status messages and the payload-type table.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "formats/KivSessionReader.h"
#include "loop/Clock.h"

#include "media/ByteView.h"
#include "media/PacketFormat.h"
#include "media/RTPMedia.h"

namespace {

// Scales a time stamp for playback at double or half speed; other speeds
// leave it as it is.
uint32_t scale_ts(uint32_t ts, float speed) {
    if (speed == 2.0f) return ts >> 1;
    if (speed == 0.5f) return ts << 1;
    return ts;
}

bool vat_format_known(int format) { return (format >= 1 && format <= 4) || (format >= 28 && format <= 30); }

// The least time between the last unit of one run and the first of the
// next (ms, the resolution of the clock): a new run begun within the
// millisecond of the last unit sent must not give its first packet the
// same stamp, which a receiver would take for a part of the same frame.
constexpr double kRunGapMs = 1.0;

}  // namespace

media_rcs RTPMedia::start_playing() {
    MediaSettings* settings = MBoneMedia::settings();
    keep_recorded_ts_ = settings != nullptr && settings->keep_recorded_time_stamps();
    run_pending_ = true;
    // The sources keep their sequence counters from one playback to the
    // next (after a stop, a speed change, a jump or a loop round), so that
    // each source's numbers run on by one per packet; only their end-of-
    // stream state starts afresh.
    for (auto& [key, s] : sources) {
        if (key.first != 0) continue;  // a sender heard while recording
        s.stop_pending = 0;
        s.stopped = 0;
    }
    return MRC_OK;
}

media_rcs RTPMedia::stop_playing() {
    bool any = false;
    for (auto& [key, s] : sources) {
        if (s.stopped) continue;
        any = true;
        s.stop_pending = 1;
        s.stopped = 0;
        // The packet read ahead goes out now, carrying the end marker.
        send_pending_sync_unit();
    }
    if (!any) clear_sources();
    // Every source that sent in this playback says goodbye once the loop is
    // back, unless playback has resumed by then: a jump or a speed change
    // stops and plays again at once, and its sources carry on.
    bool bye = false;
    for (auto& [ssrc, s] : stamps_) {
        if (!s.sending) continue;
        s.sending = false;
        s.bye_pending = true;
        bye = true;
    }
    if (bye) {
        ctrl_timer.cancel();
        ctrl_timer.msched(0);
    }
    return MRC_OK;
}

media_rcs RTPMedia::read_next_sync_unit(unsigned* ts, float new_speed, int first) {
    drop_queues();
    read_ahead_ = false;
    if (new_speed != 0.0f && new_speed != speed) run_pending_ = true;
    if (new_speed != 0.0f) speed = new_speed;
    if (first) run_pending_ = true;
    *ts = 0;

    Kiv_Hdr hdr;
    std::unique_ptr<char[]> data;
    int rc = media_file.read(&hdr, &data);
    media_rcs result = MRC_OK;
    if (rc == KIV_READ_ERROR) {
        // A record whose payload cannot be read (it points into the magic
        // line, or the read failed) is passed over, so that the rest of the
        // recording still plays; the file does not advance by itself here.
        malformed("read_next_sync_unit", "unreadable payload", hdr.len, nullptr);
        *ts = hdr.ts;
        return media_file.read_next_hdr() <= KIV_OK ? MRC_OK : MRC_END_OF_FILE;
    }
    if (rc > KIV_OK) {
        switch (rc) {
        case KIV_END:
            // The last record is delivered once; until a place is asked
            // for (a jump, the start) or the unit is taken back, every
            // further read finds the end at once.
            if (end_delivered_) return MRC_END_OF_FILE;
            end_delivered_ = true;
            result = MRC_END_OF_FILE;
            break;
        case KIV_START: return MRC_START_OF_FILE;
        case KIV_NOT_FOUND: return MRC_NOT_FOUND;
        default:
            error_msg = "Cannot read the recording " + filename + " (error " + std::to_string(rc) + ").";
            return MRC_FAILED;
        }
    }
    *ts = hdr.ts;
    // A read that delivered its record with KIV_OK moved the file one on;
    // the last record (KIV_END) stays current and is delivered again.
    read_ahead_ = rc == KIV_OK;
    size_t len = data != nullptr ? hdr.len : 0;
    // The last packet of the recording: the last record, or the one before
    // the end mark (which is always the last record).
    bool last = rc == KIV_OK_LAST || rc == KIV_END ||
                (rc == KIV_OK && media_file.current().channel == KIV_CH_TIME);
    if (len > 0) rtp_version = static_cast<uint16_t>((static_cast<uint8_t>(data[0]) & 0xC0) << 8);
    uint32_t key = scale_ts(hdr.ts, speed);
    unit_rec_ms_ = hdr.ts;
    char* p = data.get();

    switch (hdr.channel) {
    case KIV_CH_DATA: {
        if (len == 0) break;
        int version = pkt::version_of(static_cast<uint8_t>(p[0]));
        if (version == 0) {
            if (len < pkt::kVatCtrlHeader) {
                malformed("read_next_sync_unit", "truncated vat header", static_cast<int>(len), nullptr);
                break;
            }
            put_be16(p + 2, confid);
            int format = pkt::vat_format(p);
            KivPacket packet(hdr, std::move(data));
            if (format == 0) {
                if (speed == 2.0f)
                    double_pcm(&packet, first);
                else if (speed == 0.5f)
                    half_pcm(&packet, nullptr, first);
                else if (first)
                    packet.data[1] = static_cast<char>(static_cast<uint8_t>(packet.data[1]) | pkt::kVatTalkspurt);
            } else if (!vat_format_known(format)) {
                error_msg = "RTPMedia::read_next_sync_unit() unknown audio format (" + std::to_string(format) + ").\n";
                std::fputs(error_msg.c_str(), stderr);
                return MRC_FAILED;
            }
            data_queue.push(std::move(packet));
        } else if (version == 2) {
            if (len < pkt::kRtpHeader) {
                malformed("read_next_sync_unit", "truncated RTP header", static_cast<int>(len), nullptr);
                break;
            }
            hdr.seq = get_be16(p + 2);
            if (first) set_rtp_first_marker(p);
            if (last) set_rtp_last_marker(p);
            hdr.ts = key;
            // The time stamp is written when the packet is sent.
            data_queue.push(KivPacket(hdr, std::move(data)));
        } else if (version == 1) {
            if (len < pkt::kRtpV1Header) {
                malformed("read_next_sync_unit", "truncated RTP v1 header", static_cast<int>(len), nullptr);
                break;
            }
            hdr.seq = get_be16(p + 2);
            if (last) p[1] = static_cast<char>(static_cast<uint8_t>(p[1]) & ~pkt::kV1Sync);
            hdr.ts = key;
            put_be32(p + 4, scale_ts(get_be32(p + 4), speed));
            data_queue.push(KivPacket(hdr, std::move(data)));
        } else {
            log("read_next_sync_unit(): Unknown RTP version " + std::to_string(static_cast<unsigned>(rtp_version)) +
                ".");
        }
        break;
    }
    case KIV_CH_SESSION: {
        if (len == 0) break;
        hdr.ts = key;
        // Recorded RTCP is never replayed (its names are kept for the
        // medium's own reports); vat control packets are.
        if (pkt::version_of(static_cast<uint8_t>(p[0])) == 2) note_recorded_rtcp(p, len);
        if (pkt::version_of(static_cast<uint8_t>(p[0])) == 0 && len >= pkt::kVatCtrlHeader) {
            put_be16(p + 2, confid);
            session_queue.push(KivPacket(hdr, std::move(data)));
        }
        break;
    }
    case KIV_CH_TIME:
        hdr.ts = key;
        data_queue.push(KivPacket(hdr, nullptr));
        return MRC_OK;
    case KIV_CH_NONE:
        break;  // the empty record of a file without records
    default:
        log("read_next_sync_unit(): invalid channel (" + std::to_string(hdr.channel) + ")");
        break;
    }
    return result;
}

void RTPMedia::double_pcm(KivPacket* packet, int first) {
    char* p = packet->data.get();
    size_t len = packet->hdr.len;
    if (p == nullptr || len < pkt::kVatCtrlHeader) return;
    if (first) p[1] = static_cast<char>(static_cast<uint8_t>(p[1]) | pkt::kVatTalkspurt);
    // Only the plain 8-byte header is trusted; a packet announcing more
    // header words is sent as it is.
    if ((static_cast<uint8_t>(p[0]) & 0x3F) != 0 || len < pkt::kVatHeader) return;
    size_t h = pkt::kVatHeader;
    size_t n = (len - h) / 2;
    put_be32(p + 4, get_be32(p + 4) >> 1);
    for (size_t i = 0; i < n; ++i) p[h + i] = p[h + 2 * i + 1];
    packet->hdr.len = static_cast<uint16_t>(len - n);
}

void RTPMedia::half_pcm(KivPacket* packet, KivPacket*, int first) {
    char* p = packet->data.get();
    size_t len = packet->hdr.len;
    if (p == nullptr || len < pkt::kVatCtrlHeader) return;
    if (first) p[1] = static_cast<char>(static_cast<uint8_t>(p[1]) | pkt::kVatTalkspurt);
    if ((static_cast<uint8_t>(p[0]) & 0x3F) != 0 || len < pkt::kVatHeader) return;
    size_t h = pkt::kVatHeader;
    size_t new_len = 2 * len - h;
    if (new_len > pkt::kMaxDatagram) return;  // would not fit one datagram: sent as it is
    put_be32(p + 4, get_be32(p + 4) << 1);
    auto doubled = std::make_unique<char[]>(new_len);
    std::memcpy(doubled.get(), p, h);
    for (size_t i = 0; i < len - h; ++i) doubled[h + 2 * i] = doubled[h + 2 * i + 1] = p[h + i];
    packet->data = std::move(doubled);
    packet->hdr.len = static_cast<uint16_t>(new_len);
}

media_rcs RTPMedia::send_pending_sync_unit() {
    if (data_queue.empty() && session_queue.empty()) return MRC_NOTHING_PENDING;
    while (!data_queue.empty()) {
        KivPacket packet = data_queue.pop();
        if (mute || packet.data == nullptr) continue;  // muted: dropped unsent; the end mark: removed
        int version = pkt::version_of(static_cast<uint8_t>(packet.data[0]));
        if (version == 1)
            rtpv1_data_pre_send(&packet);
        else if (version == 2)
            rtp_data_pre_send(&packet);
        else if (version == 3)
            log("send_pending_sync_unit(): Unknown RTP version " + std::to_string(static_cast<unsigned>(version << 14)) +
                ".");
        if (packet.data == nullptr) continue;
        set_led(1);
        data_socket.mcs_send(packet.data.get(), packet.hdr.len);
    }
    for (uint32_t ssrc : pending_reports_) send_report(ssrc, stamps_[ssrc], false);
    pending_reports_.clear();
    while (!session_queue.empty()) {
        KivPacket packet = session_queue.pop();
        if (mute || packet.data == nullptr) continue;
        if (pkt::version_of(static_cast<uint8_t>(packet.data[0])) != 0) continue;
        int len = packet.hdr.len;
        // Kept to be sent again while the recording plays.
        session_buf_.assign(packet.data.get(), len);
        if (session_buf_.empty()) continue;
        set_led(1);
        session_socket.mcs_send(session_buf_.data(), session_buf_.size());
    }
    return MRC_OK;
}

void RTPMedia::rtp_data_pre_send(KivPacket* packet) {
    char* p = packet->data.get();
    uint32_t ssrc = get_be32(p + 8);  // the replacement id chosen when recording
    SrcInfo* s = sources.find(0, ssrc);
    if (s == nullptr) {
        s = sources.insert(0, ssrc, 0);
        s->max_seq = last_seq_sent_;
        s->stop_pending = s->stopped = 0;
    }
    put_be16(p + 2, s->max_seq);
    last_seq_sent_ = s->max_seq;
    ++s->max_seq;
    if (!s->stopped) {
        restamp(p);
        SentStamps& st = stamps_[ssrc];
        ++st.packets;
        const size_t header = pkt::kRtpHeader + 4 * (static_cast<uint8_t>(p[0]) & 0x0F);
        if (packet->hdr.len > header) st.octets += static_cast<uint32_t>(packet->hdr.len - header);
        if (!st.sending) {
            // The first packet of the source in this playback: receivers
            // learn its names and its clock at once. A goodbye not yet sent
            // is called off.
            st.sending = true;
            st.bye_pending = false;
            pending_reports_.push_back(ssrc);
        }
    }
    if (!s->stopped) {
        if (s->stop_pending) {
            set_rtp_last_marker(p);
            s->stopped = 1;
        }
    } else {
        packet->data.reset();  // after its end marker a source stays silent
    }
}

double RTPMedia::unit_send_time() {
    if (run_pending_) {
        // A run begins now, and after every send time already given out
        // (the unit read ahead at a stop went out before its time).
        run_pending_ = false;
        ++run_;
        run_start_ = std::max(static_cast<double>(loop::Clock::now_ms()), latest_send_time_ + kRunGapMs);
        run_first_rec_ = unit_rec_ms_;
        run_speed_ = speed > 0.0f ? speed : 1.0f;
    }
    double offset = static_cast<double>(static_cast<int32_t>(unit_rec_ms_ - run_first_rec_));
    double t = run_start_ + offset / run_speed_;
    latest_send_time_ = std::max(latest_send_time_, t);
    return t;
}

void RTPMedia::restamp(char* p) {
    const uint32_t recorded = get_be32(p + 4);
    const double t = unit_send_time();
    const uint32_t rate = keep_recorded_ts_ ? 0 : playback_clock_of(pkt::rtp_pt(p));
    SentStamps& s = stamps_[get_be32(p + 8)];
    uint32_t out;
    if (rate == 0) {
        out = scale_ts(recorded, speed);
    } else if (s.anchored && s.last_run == run_ && recorded == s.last_recorded) {
        out = s.last_sent;  // another packet of the same frame
    } else {
        if (!s.anchored || s.rate != rate) {
            // The source's first stamp is its recorded one; after a change of
            // clock the stamps go on from the last one sent.
            s.origin = !s.anchored ? scale_ts(recorded, speed)
                                   : s.last_sent + static_cast<uint32_t>(std::llround((t - s.last_time) * rate / 1000.0));
            s.origin_time = t;
            s.rate = rate;
        }
        out = s.origin + static_cast<uint32_t>(std::llround((t - s.origin_time) * rate / 1000.0));
    }
    // Stamps sent as recorded leave nothing to go on from: the next
    // re-derived stamp of the source starts afresh.
    s.anchored = rate != 0;
    s.last_recorded = recorded;
    s.last_sent = out;
    s.last_time = t;
    s.last_run = run_;
    put_be32(p + 4, out);
}

void RTPMedia::note_recorded_rtcp(const char* p, size_t len) {
    // The compound's first packet names the sender (its id in the
    // recording); the first chunk of its SDES packet carries its items.
    if (len < 8) return;
    const uint32_t owner = get_be32(p + 4);
    size_t at = 0;
    while (at + 4 <= len) {
        const uint8_t* h = reinterpret_cast<const uint8_t*>(p + at);
        const size_t size = (static_cast<size_t>(get_be16(p + at + 2)) + 1) * 4;
        if ((h[0] >> 6) != 2 || size > len - at) return;
        if (h[1] == 202 && (h[0] & 0x1F) > 0 && size >= 8) {
            Names names = recorded_names_[owner];
            size_t i = at + 8;
            const size_t end = at + size;
            while (i + 2 <= end && p[i] != 0) {
                const uint8_t type = static_cast<uint8_t>(p[i]);
                const size_t n = static_cast<uint8_t>(p[i + 1]);
                if (n > end - i - 2) break;
                if (type == 1) names.cname.assign(p + i + 2, n);
                if (type == 2) names.name.assign(p + i + 2, n);
                i += 2 + n;
            }
            recorded_names_[owner] = names;
            return;
        }
        at += size;
    }
}

namespace {

void append_sdes_item(std::string* out, uint8_t type, const std::string& text) {
    const size_t n = std::min<size_t>(text.size(), 255);
    out->push_back(static_cast<char>(type));
    out->push_back(static_cast<char>(n));
    out->append(text, 0, n);
}

void append_be32(std::string* out, uint32_t v) {
    char b[4];
    put_be32(b, v);
    out->append(b, 4);
}

// Sets the length field of the RTCP packet that starts at `at`, padding it
// with zeros to whole words.
void close_rtcp_packet(std::string* out, size_t at) {
    while ((out->size() - at) % 4 != 0) out->push_back('\0');
    put_be16(&(*out)[at + 2], static_cast<uint16_t>((out->size() - at) / 4 - 1));
}

}  // namespace

void RTPMedia::send_report(uint32_t ssrc, SentStamps& s, bool bye) {
    const double now = static_cast<double>(loop::Clock::now_ms());
    s.last_report = now;
    // The RTP time of this moment on the source's re-derived stamps (the last
    // stamp sent when they follow the recording).
    uint32_t rtp_now = s.last_sent;
    if (s.anchored && s.rate != 0 && now > s.last_time)
        rtp_now += static_cast<uint32_t>(std::llround((now - s.last_time) * s.rate / 1000.0));
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const uint32_t ntp_seconds = static_cast<uint32_t>(static_cast<uint64_t>(wall.tv_sec) + 2208988800ULL);
    const uint32_t ntp_fraction = static_cast<uint32_t>((static_cast<uint64_t>(wall.tv_nsec) << 32) / 1000000000ULL);

    std::string out;
    // Sender report, no report blocks.
    out += static_cast<char>(0x80);
    out += static_cast<char>(200);
    out.append(2, '\0');
    append_be32(&out, ssrc);
    append_be32(&out, ntp_seconds);
    append_be32(&out, ntp_fraction);
    append_be32(&out, rtp_now);
    append_be32(&out, s.packets);
    append_be32(&out, s.octets);
    close_rtcp_packet(&out, 0);
    // SDES: one chunk, the recorded names (a CNAME of its own when none was
    // recorded).
    const size_t sdes = out.size();
    out += static_cast<char>(0x81);
    out += static_cast<char>(202);
    out.append(2, '\0');
    append_be32(&out, ssrc);
    const Names& names = recorded_names_[ssrc];
    char own[32];
    std::snprintf(own, sizeof own, "kiv-%08x", ssrc);
    append_sdes_item(&out, 1, names.cname.empty() ? std::string(own) : names.cname);
    if (!names.name.empty()) append_sdes_item(&out, 2, names.name);
    out.push_back('\0');
    close_rtcp_packet(&out, sdes);
    if (bye) {
        const size_t at = out.size();
        out += static_cast<char>(0x81);
        out += static_cast<char>(203);
        out.append(2, '\0');
        append_be32(&out, ssrc);
        close_rtcp_packet(&out, at);
    }
    set_led(1);
    session_socket.mcs_send(out.data(), static_cast<int>(out.size()));
}

void RTPMedia::set_payload_clock(int pt, uint32_t hz) {
    if (pt < 96 || pt > 127) return;
    if (hz == 0)
        payload_clocks_.erase(pt);
    else
        payload_clocks_[pt] = hz;
}

uint32_t RTPMedia::playback_clock_of(int pt) const {
    if (pt >= 96 && pt <= 127) {
        auto it = payload_clocks_.find(pt);
        return it == payload_clocks_.end() ? 0 : it->second;
    }
    return avp_clock_of(pt);
}

uint32_t RTPMedia::avp_clock_of(int pt) {
    switch (pt) {
    case 0: case 3: case 4: case 5: case 7: case 8: case 9: case 12: case 13: case 15: case 18: return 8000;
    case 6: return 16000;
    case 10: case 11: return 44100;
    case 16: return 11025;
    case 17: return 22050;
    case 14: case 25: case 26: case 28: case 31: case 32: case 33: case 34: return 90000;
    default: return 0;
    }
}

void RTPMedia::rtpv1_data_pre_send(KivPacket* packet) {
    char* p = packet->data.get();
    uint16_t id = rtpv1_get_ssrc(p, packet->hdr.len);
    SrcInfo* s;
    if (id != 0) {
        s = sources.find(0, id);
        if (s == nullptr) {
            s = sources.insert(0, id, 0);
            s->max_seq = last_v1_seq_sent_;
            s->stop_pending = s->stopped = 0;
        }
    } else {
        s = last_v1_src_;
        if (s == nullptr) {
            packet->data.reset();
            return;
        }
    }
    last_v1_src_ = s;
    put_be16(p + 2, s->max_seq);
    last_v1_seq_sent_ = s->max_seq;
    ++s->max_seq;
    p[0] = static_cast<char>(pkt::rtpv1_channel_byte(static_cast<uint8_t>(p[0]), confid));
    if (!s->stopped) {
        if (s->stop_pending) {
            p[1] = static_cast<char>(static_cast<uint8_t>(p[1]) & ~pkt::kV1Sync);
            s->stopped = 1;
        }
    } else {
        packet->data.reset();
    }
}

void RTPMedia::media_timeout() {
    // The last vat control packet played keeps its participant present for
    // the receivers while the recording plays, and only then: a stopped or
    // recording medium does not announce someone who is not there.
    if (!session_buf_.empty() && !mute && state == MEDIA_PLAYING) {
        set_led(1);
        session_socket.mcs_send(session_buf_.data(), session_buf_.size());
    }
    // Each sending source reports every 5 s.
    if (!mute && state == MEDIA_PLAYING) {
        const double now = static_cast<double>(loop::Clock::now_ms());
        for (auto& [ssrc, s] : stamps_)
            if (s.sending && now - s.last_report >= kReportPeriodMs) send_report(ssrc, s, false);
    }
    MBoneMedia::media_timeout();
}

void RTPMedia::ctrl_timeout() {
    if (state != MEDIA_PLAYING) send_byes();
}

void RTPMedia::send_byes() {
    for (auto& [ssrc, s] : stamps_) {
        if (!s.bye_pending && !s.sending) continue;
        s.bye_pending = s.sending = false;
        if (!mute) send_report(ssrc, s, true);
    }
}

media_rcs RTPMedia::send_ctrl() { return MRC_OK; }

media_rcs RTPMedia::send_msg(msg_codes code, const std::string& text) {
    if (rtp_version != 0) return MRC_OK;  // only vat media announce themselves
    if (code == MSG_STATUS) {
        if (text.empty()) return MRC_OK;
        int need = static_cast<int>(text.size()) + 5;
        if (id_buf_.size() < need) id_buf_.reset(need);
        char* id = id_buf_.data();
        id[0] = 0;
        id[1] = static_cast<char>(pkt::kVatCtrlId);
        put_be16(id + 2, confid);
        std::memcpy(id + 4, text.c_str(), text.size() + 1);
        set_led(1);
        session_socket.mcs_send(id, need);
    } else if (code == MSG_BYE) {
        char done[4];
        done[0] = 0;
        done[1] = static_cast<char>(pkt::kVatCtrlDone);
        put_be16(done + 2, confid);
        set_led(1);
        session_socket.mcs_send(done, 4);
    }
    return MRC_OK;
}

float RTPMedia::rtp_clock_of(int pt) {
    if (pt >= 0 && pt <= 5) return 0.125f;
    if (pt == 6) return 0.0625f;
    if (pt == 7) return 0.022675736f;
    if (pt == 23 || pt == 24) return 1.0f;
    if (pt >= 25 && pt <= 31) return 0.011111f;
    return 0.0f;
}

void RTPMedia::set_dynamic_clocks(const std::map<int, uint32_t>& hz) {
    dynamic_ms_per_tick_.clear();
    payload_clocks_.clear();
    // The same clocks stamp the recording and the replay.
    for (const auto& e : hz)
        if (e.first >= 96 && e.first <= 127 && e.second > 0) {
            dynamic_ms_per_tick_[e.first] = static_cast<float>(1000.0 / e.second);
            set_payload_clock(e.first, e.second);
        }
}

bool RTPMedia::parse_dynamic_clocks(const std::string& text, std::map<int, uint32_t>* hz) {
    // The session file's own reader of the key; the clocks are what count here.
    std::map<int, RtpMap> maps;
    if (!KivSessionReader::parse_rtpmap(text, &maps)) return false;
    hz->clear();
    for (const auto& e : maps) (*hz)[e.first] = e.second.clock_rate;
    return true;
}

float RTPMedia::clock_of(int pt) const {
    const float table = rtp_clock_of(pt);
    if (table != 0.0f) return table;
    auto it = dynamic_ms_per_tick_.find(pt);
    return it != dynamic_ms_per_tick_.end() ? it->second : 0.0f;
}

float RTPMedia::get_rtp_clock(int pt) {
    float clock = rtp_clock_of(pt);
    if (clock != 0.0f) return clock;
    log("get_rtp_clock() unknown payload type " + std::to_string(pt));
    return 1.0f;
}

bool RTPMedia::report_unknown_marker(const char* rtp, int kind) {
    // One message per kind and source (SSRC) for the life of the medium, not
    // one per packet, per jump or per playback.
    return marker_reported_.insert((static_cast<uint64_t>(kind) << 32) | get_be32(rtp + 8)).second;
}

void RTPMedia::set_rtp_first_marker(char* rtp) {
    int pt = pkt::rtp_pt(rtp);
    if ((pt >= 0 && pt <= 7) || pt == 23) {
        rtp[1] = static_cast<char>(static_cast<uint8_t>(rtp[1]) | pkt::kRtpMarker);
    } else if (pt < 24 || pt > 31) {
        if (report_unknown_marker(rtp, 0)) {
            log("set_rtp_first_marker() unknown payload type " + std::to_string(pt));
        }
    }
}

void RTPMedia::set_rtp_last_marker(char* rtp) {
    int pt = pkt::rtp_pt(rtp);
    if (pt >= 24 && pt <= 31) {
        rtp[1] = static_cast<char>(static_cast<uint8_t>(rtp[1]) | pkt::kRtpMarker);
    } else if (pt > 7 && pt != 23) {
        if (report_unknown_marker(rtp, 1)) {
            log("set_rtp_last_marker() unknown payload type " + std::to_string(pt));
        }
    }
}
