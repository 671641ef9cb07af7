#pragma once
// Shared pieces of the media tests: a hand-driven session clock, a recorder
// of the media's feedback standing in for a face, packet builders, a medium
// whose datagrams and events tests can inject and watch, a capturing socket
// and a reader for recording files. No interpreter: the event loop is Tcl's
// notifier.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "media/ByteView.h"
#include "media/RTPMedia.h"
#include "net/MCSocket.h"
#include "storage/KivFile.h"
#include "loop/Clock.h"
#include "loop/SessionTime.h"
#include "media/MediaReports.h"
#include "tests/support/LoopPump.h"
#include "tests/support/Netns.h"

namespace media_test {

inline uint32_t fake_now = 1000000;
inline uint32_t fake_clock() { return fake_now; }

// The session clock as the session keeps it: position = base + elapsed x
// speed while running, the elapsed time read from the event loop's clock
// (which the tests inject); published as the event loop's session time.
class MediaClock {
public:
    void start(uint32_t ms, float speed = 1.0f, int = 1) {
        if (running_) return;
        running_ = true;
        set(ms, speed);
    }
    void stop() {
        if (!running_) return;
        base_ = static_cast<uint32_t>(get_time());
        running_ = false;
    }
    void set(uint32_t ms, float speed = 1.0f) {
        stamp_ = loop::Clock::now_ms();
        if (running_) speed_ = speed < 0 ? -speed : speed;
        base_ = ms;
    }
    bool is_running() const { return running_; }
    double get_time() const {
        if (!running_) return static_cast<double>(base_);
        return static_cast<double>(loop::Clock::now_ms() - stamp_) * speed_ + base_;
    }

private:
    uint32_t base_ = 0;
    uint64_t stamp_ = 0;
    bool running_ = false;
    float speed_ = 1.0f;
};

inline MediaClock& session_clock() {
    static MediaClock clock;
    return clock;
}

// The feedback and settings a face gives the media, recorded: the lamps as
// "{set 1 2} {clear 1}", each loss report and silence change as a line of
// its numbers.
class RecordedFeedback : public MediaFeedback, public MediaSettings {
public:
    void set_led(int medium, int state) override { add_led("set " + std::to_string(medium) + " " + std::to_string(state)); }
    void clear_led(int medium) override { add_led("clear " + std::to_string(medium)); }
    void losses(int medium, const MediaLosses& l) override {
        loss_reports.push_back(std::to_string(medium) + " " + std::to_string(l.malformed) + " " +
                               std::to_string(l.cut_short) + " " + std::to_string(l.overflow));
    }
    void silence(int medium, bool raised, uint64_t secs) override {
        silences.push_back(std::to_string(medium) + " " + (raised ? "1" : "0") + " " + std::to_string(secs));
    }
    int record_timeout() override { return rec_timeout; }
    int silence_secs() override { return silence_after; }
    bool keep_recorded_time_stamps() override { return keep_rtp_ts; }

    void reset() { *this = RecordedFeedback(); }

    std::string leds;
    std::vector<std::string> loss_reports;
    std::vector<std::string> silences;
    int rec_timeout = 0;
    int silence_after = -1;  // the default
    bool keep_rtp_ts = false;

private:
    void add_led(const std::string& item) { leds += (leds.empty() ? "{" : " {") + item + "}"; }
};

inline RecordedFeedback& feedback() {
    static RecordedFeedback f;
    return f;
}

// A group and port of this test process (ctest runs tests in parallel in one
// namespace; processes differ in their group). `index` separates media of
// one test: each takes a port pair.
struct Endpoint {
    std::string group;
    int port;
};
inline Endpoint endpoint(int index = 0) {
    unsigned pid = static_cast<unsigned>(getpid());
    std::string group = "239.192." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF);
    return {group, 30000 + 2 * index};
}

// Packet builders (network byte order).
inline std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
inline std::string be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v)); }

inline std::string rtp(int pt, uint16_t seq, uint32_t ts, uint32_t ssrc, size_t payload = 160, bool marker = false,
                       char fill = 'p') {
    std::string p;
    p += static_cast<char>(0x80);
    p += static_cast<char>((marker ? 0x80 : 0) | (pt & 0x7F));
    p += be16(seq) + be32(ts) + be32(ssrc);
    p += std::string(payload, fill);
    return p;
}

// An RTCP sender report followed by an SDES packet, as rtpbin sends them.
inline std::string rtcp_sr(uint32_t ssrc) {
    std::string sr;
    sr += static_cast<char>(0x80);
    sr += static_cast<char>(200);
    sr += be16(6) + be32(ssrc) + be32(1) + be32(2) + be32(3) + be32(4) + be32(5);
    std::string sdes;
    sdes += static_cast<char>(0x81);
    sdes += static_cast<char>(202);
    sdes += be16(2) + be32(ssrc);
    sdes += std::string("\x01\x02hi", 4);
    return sr + sdes;
}

inline std::string vat(int format, uint16_t confid, uint32_t ts, bool talkspurt, size_t samples = 160,
                       uint8_t byte0 = 0) {
    std::string p;
    p += static_cast<char>(byte0);
    p += static_cast<char>((talkspurt ? 0x80 : 0) | (format & 0x1F));
    p += be16(confid) + be32(ts);
    for (size_t i = 0; i < samples; ++i) p += static_cast<char>(i & 0xFF);
    return p;
}

inline std::string vat_id(uint16_t confid, const std::string& name) {
    std::string p("\x00\x01", 2);
    p += be16(confid) + name;
    p += '\0';
    return p;
}

inline std::string vat_done(uint16_t confid) { return std::string("\x00\x02", 2) + be16(confid); }

// RTP version 1 data: channel bits, sync flag, options (each as raw bytes).
inline std::string rtpv1(uint16_t seq, uint32_t ts, const std::vector<std::string>& options = {},
                         size_t payload = 100, uint8_t channel = 0x05, bool sync = true) {
    std::string p;
    p += static_cast<char>(0x40 | (channel & 0x3F));
    p += static_cast<char>((options.empty() ? 0 : 0x01) | (sync ? 0x02 : 0));
    p += be16(seq) + be32(ts);
    for (const auto& o : options) p += o;
    p += std::string(payload, 'v');
    return p;
}
// One RTP v1 option: type, last-option bit, value bytes (padded to words).
inline std::string v1_option(int type, bool last, const std::string& value) {
    size_t words = (2 + value.size() + 3) / 4;
    std::string o;
    o += static_cast<char>((type << 1) | (last ? 1 : 0));
    o += static_cast<char>(words);
    o += value;
    o.resize(words * 4, '\0');
    return o;
}
inline std::string v1_ssrc(uint16_t id, bool last = true) { return v1_option(1, last, be16(id)); }

inline uint16_t get16(const std::string& p, size_t off) { return get_be16(p.data() + off); }
inline uint32_t get32(const std::string& p, size_t off) { return get_be32(p.data() + off); }

// An RTP medium whose events are recorded and whose datagrams can be
// handed in directly, as the socket handlers would.
class TestRTPMedia : public RTPMedia {
public:
    using RTPMedia::RTPMedia;
    std::vector<std::pair<media_rcs, unsigned>> events;
    void call_event_hdlr(media_rcs rc, unsigned value) override { events.emplace_back(rc, value); }

    void data(const std::string& bytes, uint32_t addr = 0x7F000001) { inject(bytes, addr, false); }
    void control(const std::string& bytes, uint32_t addr = 0x7F000001) { inject(bytes, addr, true); }
    // Record time stamp of the packet waiting in the data queue (its send order key).
    uint32_t queued_ts() const { return data_queue.empty() ? 0xFFFFFFFFu : data_queue.front().hdr.ts; }
    size_t queued() const { return data_queue.size() + session_queue.size(); }
    int count(media_rcs rc) const {
        int n = 0;
        for (const auto& e : events) n += e.first == rc;
        return n;
    }

private:
    void inject(const std::string& bytes, uint32_t addr, bool session) {
        ASSERT_LE(bytes.size(), static_cast<size_t>(media_buffer_size()));
        std::memcpy(media_buf_.data(), bytes.data(), bytes.size());
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(addr);
        const Datagram d = media_buf_.datagram(static_cast<int>(bytes.size()));
        if (session)
            media_session_handle(&from, d);
        else
            media_data_handle(&from, d);
    }
};

// A socket that keeps every datagram it receives through the event loop.
class Capture : public MCSocket {
public:
    std::vector<std::string> got;
    std::chrono::steady_clock::time_point last{};  // when the last datagram came
    bool listen(const Endpoint& e, int offset = 0) {
        return open(e.group, e.port + offset, 0, 1, 1) == 1 && activate_read_hdlr() == 1;
    }
    void handle(eventtype ev) override {
        if (ev != READ) return;
        static char buf[65536];
        sockaddr_in from{};
        int n = mcs_recv(buf, sizeof buf, &from);
        if (n >= 0) {
            got.emplace_back(buf, static_cast<size_t>(n));
            last = std::chrono::steady_clock::now();
        }
    }
};

// One stored record: header and payload.
struct Record {
    Kiv_Hdr hdr;
    std::string data;
};

inline std::vector<Record> read_recording(const std::string& prefix) {
    std::vector<Record> out;
    KivFile f(0);
    if (f.open(prefix, 1) > KIV_OK) return out;
    f.goto_start();
    for (size_t guard = 0; guard < 10000000; ++guard) {
        Kiv_Hdr h;
        std::unique_ptr<char[]> p;
        int rc = f.read(&h, &p);
        if (rc > KIV_END || h.channel == KIV_CH_NONE) break;
        out.push_back({h, p ? std::string(p.get(), h.len) : std::string()});
        if (rc != KIV_OK && rc != KIV_OK_LAST) break;
    }
    return out;
}

// Writes a recording directly with the file layer (depth 0: in the order given).
inline void write_recording(const std::string& prefix, const std::vector<Record>& records) {
    KivFile f(0);
    ASSERT_LE(f.open(prefix, 0), KIV_OK);
    for (const Record& r : records) {
        Kiv_Hdr h = r.hdr;
        h.len = static_cast<uint16_t>(r.data.size());
        ASSERT_EQ(f.write(&h, r.data.empty() ? nullptr : r.data.data()), KIV_OK);
    }
    f.close();
}

inline Record rec(uint32_t ts, uint8_t channel, const std::string& data, uint8_t flags = 0) {
    Record r;
    r.hdr.ts = ts;
    r.hdr.channel = channel;
    r.hdr.flags = flags;
    r.hdr.len = static_cast<uint16_t>(data.size());
    r.data = data;
    return r;
}

// The common frame: script procedures the media call, the session clock on
// a hand-driven time base, and a temporary directory for recordings.
class MediaTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        feedback().reset();
        MBoneMedia::set_feedback(&feedback());
        MBoneMedia::set_settings(&feedback());
        fake_now = 1000000;
        loop::Clock::set(fake_clock);
        session_clock() = MediaClock();
        loop::SessionTime::set([] { return session_clock().get_time(); });
        char tmpl[] = "/tmp/kiv-media-XXXXXX";
        const char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir = d;
    }
    void TearDown() override {
        testing_support::pump_ready();
        loop::SessionTime::set(nullptr);
        loop::Clock::set(nullptr);
        MBoneMedia::set_feedback(nullptr);
        MBoneMedia::set_settings(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string prefix(const std::string& name = "m") const { return dir + "/" + name; }
    // Starts the session clock at `ms` (as the session does when recording
    // or playing starts).
    void start_clock(uint32_t ms = 0, float speed = 1.0f, int unbounded = 1) {
        session_clock().start(ms, speed, unbounded);
    }
    void advance(uint32_t ms) { fake_now += ms; }
    std::string leds() { return feedback().leds; }
};

}  // namespace media_test
