// RTPMedia: the playback path, the status messages and the payload-type table.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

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

}  // namespace

media_rcs RTPMedia::start_playing() {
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
    return MRC_OK;
}

media_rcs RTPMedia::read_next_sync_unit(unsigned* ts, float new_speed, int first) {
    drop_queues();
    read_ahead_ = false;
    if (new_speed != 0.0f) speed = new_speed;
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
            put_be32(p + 4, scale_ts(get_be32(p + 4), speed));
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
            std::fprintf(stderr, "RTPMedia::read_next_sync_unit(): Unknown RTP version %u.\n",
                         static_cast<unsigned>(rtp_version));
        }
        break;
    }
    case KIV_CH_SESSION: {
        if (len == 0) break;
        hdr.ts = key;
        // Recorded RTCP is never replayed; vat control packets are.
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
        std::printf("RTPMedia::read_next_sync_unit(): invalid channel (%d)\n", hdr.channel);
        std::fflush(stdout);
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
            std::fprintf(stderr, "RTPMedia::send_pending_sync_unit(): Unknown RTP version %u.\n",
                         static_cast<unsigned>(version << 14));
        if (packet.data == nullptr) continue;
        set_led(1);
        data_socket.mcs_send(packet.data.get(), packet.hdr.len);
    }
    while (!session_queue.empty()) {
        KivPacket packet = session_queue.pop();
        if (mute || packet.data == nullptr) continue;
        if (pkt::version_of(static_cast<uint8_t>(packet.data[0])) != 0) continue;
        int len = packet.hdr.len;
        if (len != session_buf_.size) init_session_buffer(&session_buffer, len);
        if (len <= 0) continue;
        std::memcpy(session_buffer, packet.data.get(), static_cast<size_t>(len));
        set_led(1);
        session_socket.mcs_send(session_buffer, len);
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
        if (s->stop_pending) {
            set_rtp_last_marker(p);
            s->stopped = 1;
        }
    } else {
        packet->data.reset();  // after its end marker a source stays silent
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
    if (session_buf_.size > 0 && !mute && state == MEDIA_PLAYING) {
        set_led(1);
        session_socket.mcs_send(session_buffer, session_buf_.size);
    }
    MBoneMedia::media_timeout();
}

void RTPMedia::ctrl_timeout() {}

media_rcs RTPMedia::send_ctrl() { return MRC_OK; }

media_rcs RTPMedia::send_msg(msg_codes code, const std::string& text) {
    if (rtp_version != 0) return MRC_OK;  // only vat media announce themselves
    if (code == MSG_STATUS) {
        if (text.empty()) return MRC_OK;
        int need = static_cast<int>(text.size()) + 5;
        if (id_buf_.size < need) init_id_buffer(&id_buffer, need);
        id_buffer[0] = 0;
        id_buffer[1] = static_cast<char>(pkt::kVatCtrlId);
        put_be16(id_buffer + 2, confid);
        std::memcpy(id_buffer + 4, text.c_str(), text.size() + 1);
        set_led(1);
        session_socket.mcs_send(id_buffer, need);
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
    for (const auto& e : hz)
        if (e.first >= 96 && e.first <= 127 && e.second > 0)
            dynamic_ms_per_tick_[e.first] = static_cast<float>(1000.0 / e.second);
}

bool RTPMedia::parse_dynamic_clocks(const std::string& text, std::map<int, uint32_t>* hz) {
    // A decimal word without a leading zero, at most `digits` long.
    auto number = [](const std::string& w, size_t digits, unsigned long* out) {
        if (w.empty() || w.size() > digits || w[0] == '0') return false;
        unsigned long v = 0;
        for (char c : w) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned long>(c - '0');
        }
        *out = v;
        return true;
    };
    std::map<int, uint32_t> out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        size_t end = text.find(' ', i);
        if (end == std::string::npos) end = text.size();
        // <type>/<clock>[/<encoding>[/<channels>]]: only the first two count here.
        std::vector<std::string> parts;
        size_t a = i;
        while (true) {
            const size_t slash = text.find('/', a);
            if (slash == std::string::npos || slash >= end) {
                parts.push_back(text.substr(a, end - a));
                break;
            }
            parts.push_back(text.substr(a, slash - a));
            a = slash + 1;
        }
        i = end;
        unsigned long pt = 0, rate = 0, channels = 0;
        if (parts.size() < 2 || parts.size() > 4 || !number(parts[0], 3, &pt) || pt < 96 || pt > 127 ||
            !number(parts[1], 9, &rate))
            return false;
        if (parts.size() >= 3) {
            const std::string& enc = parts[2];
            if (enc.empty() || enc.size() > 32) return false;
            for (char c : enc)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '+' && c != '-')
                    return false;
        }
        if (parts.size() == 4 && (!number(parts[3], 3, &channels) || channels > 255)) return false;
        out[static_cast<int>(pt)] = static_cast<uint32_t>(rate);
    }
    *hz = std::move(out);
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
    std::printf("RTPMedia::get_rtp_clock() unknown payload type %d\n", pt);
    std::fflush(stdout);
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
            std::printf("RTPMedia::set_rtp_first_marker() unknown payload type %d\n", pt);
            std::fflush(stdout);
        }
    }
}

void RTPMedia::set_rtp_last_marker(char* rtp) {
    int pt = pkt::rtp_pt(rtp);
    if (pt >= 24 && pt <= 31) {
        rtp[1] = static_cast<char>(static_cast<uint8_t>(rtp[1]) | pkt::kRtpMarker);
    } else if (pt > 7 && pt != 23) {
        if (report_unknown_marker(rtp, 1)) {
            std::printf("RTPMedia::set_rtp_last_marker() unknown payload type %d\n", pt);
            std::fflush(stdout);
        }
    }
}
