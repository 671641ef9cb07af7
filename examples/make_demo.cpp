// Writes the recordings of the demo session (examples/demo.kiv) into a
// folder: ten seconds of synthetic RTP on two media, stored with KivFile as
// the recorder itself stores them.
//
//   medium 1 (demo_rtp_1): PCMU audio (payload type 0), 20 ms packets, a
//     440 Hz tone from 0 to 4 s, silence (no packets) until 6 s, a 660 Hz
//     tone until 10 s; RTCP sender reports with the source's name every 5 s;
//     user index marks at 2 s and 8 s (level 1) and 6 s (level 2).
//   medium 2 (demo_rtp_2): motion JPEG video (payload type 26, RFC 2435),
//     160 x 128 pixels, 5 frames a second, one packet a frame, its
//     brightness and tint changing over time; RTCP as for the audio.
//
// Usage: kiv_make_demo <folder>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/KivFile.h"

namespace {

constexpr uint32_t kLengthMs = 10000;

struct Record {
    uint32_t ts;
    uint8_t channel;
    uint8_t flags;
    uint16_t seq;
    std::vector<uint8_t> bytes;
};

void put16(std::vector<uint8_t>& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

std::vector<uint8_t> rtp_header(int pt, bool marker, uint16_t seq, uint32_t ts, uint32_t ssrc) {
    std::vector<uint8_t> b;
    b.push_back(0x80);
    b.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | pt));
    put16(b, seq);
    put32(b, ts);
    put32(b, ssrc);
    return b;
}

// An RTCP compound packet: a sender report and a source description with
// the CNAME and NAME items.
std::vector<uint8_t> rtcp_report(uint32_t ssrc, uint32_t rtp_ts, uint32_t packets, uint32_t octets,
                                 const std::string& name) {
    std::vector<uint8_t> b;
    b.push_back(0x80);
    b.push_back(200);
    put16(b, 6);
    put32(b, ssrc);
    put32(b, 0);  // NTP time stamp: not known
    put32(b, 0);
    put32(b, rtp_ts);
    put32(b, packets);
    put32(b, octets);

    std::vector<uint8_t> items;
    const std::string cname = "demo@localhost";
    items.push_back(1);
    items.push_back(static_cast<uint8_t>(cname.size()));
    items.insert(items.end(), cname.begin(), cname.end());
    items.push_back(2);
    items.push_back(static_cast<uint8_t>(name.size()));
    items.insert(items.end(), name.begin(), name.end());
    items.push_back(0);
    while ((items.size() + 4) % 4 != 0) items.push_back(0);
    b.push_back(0x81);
    b.push_back(202);
    put16(b, static_cast<unsigned>((items.size() + 8) / 4 - 1));
    put32(b, ssrc);
    b.insert(b.end(), items.begin(), items.end());
    return b;
}

// G.711 mu-law encoding of a 16-bit sample.
uint8_t mulaw(int sample) {
    const int kBias = 0x84;
    const int kClip = 32635;
    int sign = (sample >> 8) & 0x80;
    if (sign != 0) sample = -sample;
    if (sample > kClip) sample = kClip;
    sample += kBias;
    int exponent = 7;
    for (int mask = 0x4000; (sample & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    int mantissa = (sample >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

std::vector<Record> audio_records() {
    const uint32_t ssrc = 0x4B495601;
    std::vector<Record> out;
    uint16_t seq = 1;
    uint32_t packets = 0;
    uint32_t octets = 0;
    bool talking = false;
    for (uint32_t ms = 0; ms < kLengthMs; ms += 20) {
        uint32_t rtp_ts = ms * 8;
        if (ms % 5000 == 0) {
            out.push_back({ms, KIV_CH_SESSION, 0, 0, rtcp_report(ssrc, rtp_ts, packets, octets, "Kiv demo audio")});
        }
        bool silent = ms >= 4000 && ms < 6000;
        if (silent) {
            talking = false;
            continue;
        }
        double freq = ms < 4000 ? 440.0 : 660.0;
        std::vector<uint8_t> b = rtp_header(0, !talking, seq, rtp_ts, ssrc);
        for (int i = 0; i < 160; ++i) {
            double t = (rtp_ts + static_cast<uint32_t>(i)) / 8000.0;
            b.push_back(mulaw(static_cast<int>(8000.0 * std::sin(2.0 * M_PI * freq * t))));
        }
        uint8_t flags = 0;
        if (!talking) flags |= NEW_TS;
        if (ms == 0) flags |= NEW_SP | NEW_FMT;
        if (ms == 2000 || ms == 8000) flags |= USER1;
        if (ms == 6000) flags |= USER2;
        talking = true;
        out.push_back({ms, KIV_CH_DATA, flags, seq, b});
        ++seq;
        ++packets;
        octets += 160;
    }
    return out;
}

// Writes bits of the entropy-coded JPEG scan, stuffing a zero byte after
// every 0xFF.
class BitWriter {
public:
    void put(uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            acc_ = static_cast<uint8_t>((acc_ << 1) | ((bits >> i) & 1));
            if (++n_ == 8) emit();
        }
    }
    std::vector<uint8_t> finish() {
        while (n_ != 0) put(1, 1);
        return std::move(out_);
    }

private:
    void emit() {
        out_.push_back(acc_);
        if (acc_ == 0xFF) out_.push_back(0);
        acc_ = 0;
        n_ = 0;
    }
    std::vector<uint8_t> out_;
    uint8_t acc_ = 0;
    int n_ = 0;
};

// A DC difference: the category's code from the standard table, then the
// value's bits.
void put_dc(BitWriter& w, int diff, bool chroma) {
    static const char* const kLuma[] = {"00", "010", "011", "100", "101", "110", "1110", "11110"};
    static const char* const kChroma[] = {"00", "01", "10", "110", "1110", "11110", "111110", "1111110"};
    int magnitude = diff < 0 ? -diff : diff;
    int category = 0;
    while ((1 << category) <= magnitude) ++category;
    for (const char* c = chroma ? kChroma[category] : kLuma[category]; *c != 0; ++c) w.put(*c == '1', 1);
    if (category > 0) {
        int value = diff < 0 ? diff + (1 << category) - 1 : diff;
        w.put(static_cast<uint32_t>(value), category);
    }
}

// One frame of a uniform colour: every block has only its DC coefficient.
std::vector<uint8_t> jpeg_scan(int luma, int cb, int cr) {
    const int kMcus = (160 / 16) * (128 / 16);
    BitWriter w;
    for (int m = 0; m < kMcus; ++m) {
        for (int y = 0; y < 4; ++y) {
            put_dc(w, m == 0 && y == 0 ? luma : 0, false);
            w.put(0xA, 4);  // luminance end of block: 1010
        }
        put_dc(w, m == 0 ? cb : 0, true);
        w.put(0, 2);  // chrominance end of block: 00
        put_dc(w, m == 0 ? cr : 0, true);
        w.put(0, 2);
    }
    return w.finish();
}

std::vector<Record> video_records() {
    const uint32_t ssrc = 0x4B495602;
    std::vector<Record> out;
    uint16_t seq = 1;
    uint32_t packets = 0;
    uint32_t octets = 0;
    for (uint32_t ms = 0; ms < kLengthMs; ms += 200) {
        uint32_t rtp_ts = ms * 90;
        if (ms % 5000 == 0) {
            out.push_back({ms, KIV_CH_SESSION, 0, 0, rtcp_report(ssrc, rtp_ts, packets, octets, "Kiv demo video")});
        }
        double phase = 2.0 * M_PI * ms / kLengthMs;
        int luma = static_cast<int>(40.0 * std::sin(phase));
        int cb = static_cast<int>(20.0 * std::cos(phase));
        int cr = static_cast<int>(20.0 * std::sin(2.0 * phase));
        std::vector<uint8_t> b = rtp_header(26, true, seq, rtp_ts, ssrc);
        // RFC 2435 main header: type-specific, fragment offset 0, type 1
        // (4:2:0), Q 50, width and height in units of 8 pixels.
        b.insert(b.end(), {0, 0, 0, 0, 1, 50, 160 / 8, 128 / 8});
        std::vector<uint8_t> scan = jpeg_scan(luma, cb, cr);
        b.insert(b.end(), scan.begin(), scan.end());
        uint8_t flags = NEW_TS;
        if (ms == 0) flags |= NEW_SP | NEW_FMT;
        out.push_back({ms, KIV_CH_DATA, flags, seq, b});
        ++seq;
        ++packets;
        octets += static_cast<uint32_t>(b.size() - 12);
    }
    return out;
}

bool write_medium(const std::string& prefix, const std::vector<Record>& records) {
    std::remove((prefix + ".rec").c_str());
    std::remove((prefix + ".idx").c_str());
    KivFile file(0);
    int rc = file.open(prefix, 0);
    if (rc != KIV_READ_WRITE) {
        std::fprintf(stderr, "kiv_make_demo: cannot create %s (%d)\n", prefix.c_str(), rc);
        return false;
    }
    for (const Record& r : records) {
        Kiv_Hdr h;
        h.ts = r.ts;
        h.channel = r.channel;
        h.flags = r.flags;
        h.len = static_cast<uint16_t>(r.bytes.size());
        h.seq = r.seq;
        rc = file.write(&h, reinterpret_cast<const char*>(r.bytes.data()));
        if (rc != KIV_OK) {
            std::fprintf(stderr, "kiv_make_demo: writing %s failed (%d)\n", prefix.c_str(), rc);
            return false;
        }
    }
    rc = file.close();
    if (rc != KIV_OK) {
        std::fprintf(stderr, "kiv_make_demo: closing %s failed (%d)\n", prefix.c_str(), rc);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kiv_make_demo <folder>\n");
        return 2;
    }
    std::string dir = argv[1];
    bool ok = write_medium(dir + "/demo_rtp_1", audio_records()) && write_medium(dir + "/demo_rtp_2", video_records());
    return ok ? 0 : 1;
}
