// A replay received by GStreamer's rtpbin as a conferencing client would
// receive it: an audio and a video medium of one participant, each with its
// RTP and RTCP ports, depayloaded, each buffer written to a file of its own
// with its presentation time reported. The recording is written here with
// the storage layer; every audio packet and every video frame carries in its
// content the moment it was captured, so that the receiver's output tells
// which capture moment each buffer shows and at which presentation time.
// The command-line tool replays it with transport operations in between
// (rewinds, a pause, jumps, a loop round, a speed change); the receiver
// must go on decoding throughout, and its RTCP-based synchronisation must
// present audio and video of the same moment together. A tap beside the
// receiver counts what was sent and checks the replay's sender reports on
// their own. Everything runs inside the private test network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tool/ProcessSupport.h"
#include "storage/KivFile.h"
#include "tests/support/Netns.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

using tool_test::spawn;
using tool_test::wait_exit;

using kiv_test::TempDir;

// The recording: 12 s of L16 audio (payload type 11, 44.1 kHz mono) in
// 20 ms packets and 8 x 8 RGB video (RFC 4175, dynamic payload type 96,
// 90 kHz) at 25 frames a second, one packet a frame. The content of both
// is the capture moment in 20 ms steps (the "tick"): every audio sample
// holds its packet's tick, every pixel of a frame holds the frame's tick.
constexpr uint32_t kLengthMs = 12000;
constexpr uint32_t kAudioPacketMs = 20;
constexpr uint32_t kVideoFrameMs = 40;
// The video does not start with the recording: its first frame is at 20 ms
// (tick 1), then one every 40 ms, so that a jump finds the two media at
// different distances from their next unit.
constexpr uint32_t kVideoFirstMs = 20;
constexpr int kAudioSamples = 882;  // 20 ms at 44.1 kHz
constexpr int kVideoSide = 8;
constexpr int kVideoFrameBytes = kVideoSide * kVideoSide * 3;
constexpr uint8_t kVideoBlue = 0xA5;  // the third byte of every pixel, a check
const char* const kCname = "avsync@localhost";


std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

bool on_path(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

bool has_gst_element(const std::string& name) {
    return std::system(("gst-inspect-1.0 --exists " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Kills a child still running when the test leaves early.
struct ChildGuard {
    pid_t pid;
    ~ChildGuard() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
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
    std::vector<uint8_t> b{0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | pt)};
    put16(b, seq);
    put32(b, ts);
    put32(b, ssrc);
    return b;
}

// A sender report with the CNAME and NAME of the participant, as the
// recorder stores a sender's RTCP.
std::vector<uint8_t> rtcp_report(uint32_t ssrc, uint32_t rtp_ts, const std::string& name) {
    std::vector<uint8_t> b{0x80, 200};
    put16(b, 6);
    put32(b, ssrc);
    put32(b, 0);
    put32(b, 0);
    put32(b, rtp_ts);
    put32(b, 0);
    put32(b, 0);
    std::vector<uint8_t> items{1, static_cast<uint8_t>(std::string(kCname).size())};
    items.insert(items.end(), kCname, kCname + std::string(kCname).size());
    items.push_back(2);
    items.push_back(static_cast<uint8_t>(name.size()));
    items.insert(items.end(), name.begin(), name.end());
    items.push_back(0);
    while ((items.size() + 8) % 4 != 0) items.push_back(0);
    b.push_back(0x81);
    b.push_back(202);
    put16(b, static_cast<unsigned>((items.size() + 8) / 4 - 1));
    put32(b, ssrc);
    b.insert(b.end(), items.begin(), items.end());
    return b;
}

struct Record {
    uint32_t ms;
    uint8_t channel;
    uint8_t flags;
    uint16_t seq;
    std::vector<uint8_t> bytes;
};

std::vector<Record> audio_records() {
    const uint32_t ssrc = 0x41560001;
    const uint32_t origin = 0x10000000;  // a sender's random first stamp
    std::vector<Record> out;
    uint16_t seq = 100;
    for (uint32_t ms = 0; ms < kLengthMs; ms += kAudioPacketMs, ++seq) {
        const uint32_t rtp_ts = origin + ms * 441 / 10;
        if (ms % 5000 == 0) out.push_back({ms, KIV_CH_SESSION, 0, 0, rtcp_report(ssrc, rtp_ts, "avsync audio")});
        std::vector<uint8_t> b = rtp_header(11, ms == 0, seq, rtp_ts, ssrc);
        const unsigned tick = ms / kAudioPacketMs;
        for (int i = 0; i < kAudioSamples; ++i) put16(b, tick);
        out.push_back({ms, KIV_CH_DATA, static_cast<uint8_t>(ms == 0 ? NEW_TS | NEW_SP | NEW_FMT : 0), seq, b});
    }
    return out;
}

std::vector<Record> video_records() {
    const uint32_t ssrc = 0x41560002;
    const uint32_t origin = 0x70000000;
    std::vector<Record> out;
    uint16_t seq = 5000;
    for (uint32_t ms = kVideoFirstMs; ms < kLengthMs; ms += kVideoFrameMs, ++seq) {
        const uint32_t rtp_ts = origin + ms * 90;
        if ((ms - kVideoFirstMs) % 5000 == 0)
            out.push_back({ms, KIV_CH_SESSION, 0, 0, rtcp_report(ssrc, rtp_ts, "avsync video")});
        // RFC 4175: the extended sequence number, then one header per line
        // (length, field and line number, continuation and offset), then
        // the lines' pixels.
        std::vector<uint8_t> b = rtp_header(96, true, seq, rtp_ts, ssrc);
        put16(b, 0);
        for (int line = 0; line < kVideoSide; ++line) {
            put16(b, kVideoSide * 3);
            put16(b, static_cast<unsigned>(line));
            put16(b, line + 1 < kVideoSide ? 0x8000u : 0u);
        }
        const unsigned tick = ms / kAudioPacketMs;
        for (int px = 0; px < kVideoSide * kVideoSide; ++px) {
            b.push_back(static_cast<uint8_t>(tick >> 8));
            b.push_back(static_cast<uint8_t>(tick));
            b.push_back(kVideoBlue);
        }
        uint8_t flags = NEW_TS;
        if (ms == kVideoFirstMs) flags |= NEW_SP | NEW_FMT;
        out.push_back({ms, KIV_CH_DATA, flags, seq, b});
    }
    return out;
}

bool write_medium(const std::string& prefix, const std::vector<Record>& records) {
    KivFile file(0);
    if (file.open(prefix, 0) != KIV_READ_WRITE) return false;
    for (const Record& r : records) {
        Kiv_Hdr h;
        h.ts = r.ms;
        h.channel = r.channel;
        h.flags = r.flags;
        h.len = static_cast<uint16_t>(r.bytes.size());
        h.seq = r.seq;
        if (file.write(&h, reinterpret_cast<const char*>(r.bytes.data())) != KIV_OK) return false;
    }
    return file.close() == KIV_OK;
}

// A socket joined to group:port, or -1.
int joined_socket(const std::string& group, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int buf = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = inet_addr(group.c_str());
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr(group.c_str());
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// One datagram of the replay: an RTP packet (its stamp and the tick its
// content carries) or a sender report (its NTP and RTP time).
struct Heard {
    int medium;       // 0 the audio, 1 the video
    bool report;      // a sender report, else an RTP packet
    uint32_t rtp_ts;  // the packet's stamp, or the report's RTP time
    uint64_t ntp;     // the report's NTP time (32.32 fixed point)
    int tick;         // the packet's content (-1: not the recording's)
};

// Listens to both media's RTP and RTCP ports beside the receiver under
// test, from construction to stop(), and keeps what it heard in the order
// it arrived.
class ReplayTap {
public:
    ReplayTap(const std::string& group, int audio_port, int video_port) {
        const int ports[4] = {audio_port, audio_port + 1, video_port, video_port + 1};
        for (int i = 0; i < 4; ++i) {
            fds_[i] = joined_socket(group, ports[i]);
            ok_ = ok_ && fds_[i] >= 0;
        }
        if (ok_) reader_ = std::thread([this] { run(); });
    }
    ~ReplayTap() {
        stop();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    ReplayTap(const ReplayTap&) = delete;
    ReplayTap& operator=(const ReplayTap&) = delete;
    bool ok() const { return ok_; }
    // Stops listening: `heard` is complete from then on.
    void stop() {
        done_ = true;
        if (reader_.joinable()) reader_.join();
    }
    // The RTP packets of a medium heard.
    long long packets(int medium) const {
        return std::count_if(heard.begin(), heard.end(),
                             [&](const Heard& h) { return h.medium == medium && !h.report; });
    }
    std::vector<Heard> heard;

private:
    void run() {
        while (!done_) {
            pollfd p[4];
            for (int i = 0; i < 4; ++i) p[i] = {fds_[i], POLLIN, 0};
            if (poll(p, 4, 100) <= 0) continue;
            for (int i = 0; i < 4; ++i) {
                if ((p[i].revents & POLLIN) == 0) continue;
                uint8_t b[65536];
                const ssize_t n = recv(fds_[i], b, sizeof b, 0);
                if (n > 0) take(i / 2, i % 2 == 1, b, static_cast<size_t>(n));
            }
        }
    }
    void take(int medium, bool rtcp, const uint8_t* b, size_t n) {
        if (!rtcp) {
            if (n < 12) return;
            Heard h{medium, false, be32(b + 4), 0, -1};
            // The first sample, or the first pixel after the extended
            // sequence number and the line headers.
            const size_t at = medium == 0 ? 12 : 12 + 2 + 6 * kVideoSide;
            if (n >= at + 3 && (medium == 0 || b[at + 2] == kVideoBlue)) h.tick = (b[at] << 8) | b[at + 1];
            heard.push_back(h);
        } else if (n >= 20 && b[1] == 200) {
            heard.push_back({medium, true, be32(b + 16), (static_cast<uint64_t>(be32(b + 8)) << 32) | be32(b + 12), -1});
        }
    }
    int fds_[4] = {-1, -1, -1, -1};
    bool ok_ = true;
    std::atomic<bool> done_{false};
    std::thread reader_;
};

// Audio minus video presentation time (ms) of each video frame's capture
// moment, as a receiver that synchronises by the sender reports alone
// computes it: every packet's stamp is taken to wall-clock time by the last
// report of its source heard before it, and each frame is paired with the
// audio packet of its tick nearest to it in that time.
std::vector<double> report_offsets(const std::vector<Heard>& heard) {
    struct Presented {
        int tick;
        double ms;
    };
    std::vector<Presented> media[2];
    const Heard* last_report[2] = {nullptr, nullptr};
    const double ticks_per_ms[2] = {44.1, 90.0};
    for (const Heard& h : heard) {
        if (h.report) {
            last_report[h.medium] = &h;
            continue;
        }
        const Heard* r = last_report[h.medium];
        if (r == nullptr || h.tick < 0) continue;
        const double report_ms =
            static_cast<double>(r->ntp >> 32) * 1000.0 + static_cast<double>(r->ntp & 0xFFFFFFFFu) * 1000.0 / 4294967296.0;
        media[h.medium].push_back(
            {h.tick, report_ms + static_cast<int32_t>(h.rtp_ts - r->rtp_ts) / ticks_per_ms[h.medium]});
    }
    std::vector<double> offsets;
    for (const Presented& v : media[1]) {
        double best = 1e18;
        for (const Presented& a : media[0])
            if (a.tick == v.tick && std::abs(a.ms - v.ms) < std::abs(best)) best = a.ms - v.ms;
        if (best < 1e17) offsets.push_back(best);
    }
    return offsets;
}

// One buffer leaving a depayloader: its presentation time and the capture
// tick its content carries.
struct Decoded {
    int64_t pts_ns = -1;
    int tick = -1;
};

// A number after `key` in a message line, or -1.
int64_t field(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return -1;
    return std::strtoll(line.c_str() + at + key.size(), nullptr, 10);
}

// The buffers that the sink `name` wrote, each to a file of its own, in the
// order written: gst-launch -m prints the message the sink posts for each
// (its file, its index, its presentation time). The tick is read from the
// file: audio as 16-bit big-endian samples, video as RGB pixels.
std::vector<Decoded> written_buffers(const std::string& log, const std::string& name, bool video) {
    std::vector<Decoded> out;
    const std::string tag = "from element \"" + name + "\" (element): GstMultiFileSink, filename=(string)";
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(tag);
        if (at == std::string::npos) continue;
        const size_t from = at + tag.size();
        const std::string file = line.substr(from, line.find(',', from) - from);
        const int64_t index = field(line, "index=(int)");
        if (index < 0 || index != static_cast<int64_t>(out.size())) {
            ADD_FAILURE() << "buffer " << out.size() << " of " << name << " reported as " << line;
            return out;
        }
        Decoded d;
        d.pts_ns = field(line, "timestamp=(guint64)");
        const std::string bytes = slurp(file);
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        if (bytes.size() >= 3 && (!video || p[2] == kVideoBlue)) d.tick = (p[0] << 8) | p[1];
        out.push_back(d);
    }
    return out;
}

// Steps between the presentation times of successive buffers larger than
// half as much again as a buffer's duration: the holes in the flow.
int pts_holes(const std::vector<Decoded>& s, uint32_t duration_ms) {
    int holes = 0;
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i].pts_ns - s[i - 1].pts_ns > duration_ms * 1500000LL) ++holes;
    return holes;
}

// The steps between the presentation times of successive buffers (ms),
// largest first.
std::vector<double> pts_steps_ms(const std::vector<Decoded>& s) {
    std::vector<double> steps;
    for (size_t i = 1; i < s.size(); ++i) steps.push_back((s[i].pts_ns - s[i - 1].pts_ns) / 1e6);
    std::sort(steps.rbegin(), steps.rend());
    return steps;
}

// A replay driven by a command file, and what its content does meanwhile.
struct Replay {
    const char* name;
    const char* group;  // each its own group and ports: the cases may run at once
    int audio_port;     // the video on the port two above
    const char* commands;
    int falls;   // times the content goes back (a rewind, a loop round)
    int leaps;   // times it leaps forward (a jump)
    bool pause;  // whether the replay pauses for a second
};

const Replay kReplays[] = {
    // Play from the start for 3 s, rewind to 0:01, play 2 s, pause for 1 s,
    // play 1 s, jump to 0:09, play 5 s: through the end at 0:12 and round
    // to the start.
    {"RewindPauseJumpAndLoopRound", "239.255.60.20", 5070,
     "loop on\nplay\nwait 3\ngoto 00:00:01\nwait 2\nstop\nwait 1\nplay\nwait 1\ngoto 00:00:09\nwait 5\nstop\n", 2,
     1, true},
    // Twelve jumps in a row, a second apart, forward to 0:05 and back to 0:01
    // by turns, without a pause between them.
    {"TwelveJumpsInARow", "239.255.60.21", 5074,
     "play\nwait 1\ngoto 00:00:05\nwait 1\ngoto 00:00:01\nwait 1\ngoto 00:00:05\nwait 1\ngoto 00:00:01\n"
     "wait 1\ngoto 00:00:05\nwait 1\ngoto 00:00:01\nwait 1\ngoto 00:00:05\nwait 1\ngoto 00:00:01\n"
     "wait 1\ngoto 00:00:05\nwait 1\ngoto 00:00:01\nwait 1\ngoto 00:00:05\nwait 1\ngoto 00:00:01\nwait 1\nstop\n",
     6, 6, false},
    // Play 3 s, 3 s at double speed (6 s of the recording), 2 s at normal
    // speed again.
    {"DoubleSpeedAndBack", "239.255.60.22", 5078, "play\nwait 3\nspeed double\nwait 3\nspeed normal\nwait 2\nstop\n", 0,
     0, false},
};

// The case's name in the test listing.
void PrintTo(const Replay& replay, std::ostream* out) { *out << replay.name; }

class RtpbinReceiverTest : public ::testing::TestWithParam<Replay> {
protected:
    void SetUp() override {
        KIV_REQUIRE_PRIVATE_NETNS();
        unsetenv("DISPLAY");
    }
    TempDir dir;
    std::string path(const std::string& name) const { return dir / name; }
};

// The tool replays audio and video to rtpbin with transport operations in
// between. Each depayloader delivers about every packet sent, in a steady
// flow of presentation times (the replay's RTP time stamps follow the send
// time, whatever the position in the recording does), and the audio and
// video buffers of the same capture moment are presented within 40 ms of
// each other: rtpbin pairs the two sources by their CNAME and aligns them by
// the replay's own sender reports.
TEST_P(RtpbinReceiverTest, DecodesWithoutStallsAndKeepsAudioWithVideo) {
    const Replay& replay = GetParam();
    const std::string group = replay.group;
    const int audio_port = replay.audio_port, video_port = replay.audio_port + 2;
    if (!on_path("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 missing (tools/install-deps.sh installs it)";
    for (const char* e : {"rtpbin", "rtpL16depay", "rtpvrawdepay", "udpsrc", "multifilesink"})
        if (!has_gst_element(e))
            GTEST_SKIP() << "GStreamer element " << e
                         << " missing (tools/install-deps.sh installs gstreamer1.0-plugins-good)";

    spit(path("av.kiv"), "<MBONE_KIV 1.0>\nsession_name=rtpbin test\nsession_max_ttl=1\n"
                         "1=media_type=1\n1=media_name=audio\n1=media_ip=" + group + "\n1=media_port=" +
                             std::to_string(audio_port) + "\n1=media_ttl=0\n"
                         "2=media_type=1\n2=media_name=video\n2=media_ip=" + group + "\n2=media_port=" +
                             std::to_string(video_port) + "\n2=media_ttl=0\n2=media_rtpmap=96/90000/RAW\n");
    ASSERT_TRUE(write_medium(path("av_rtp_1"), audio_records()));
    ASSERT_TRUE(write_medium(path("av_rtp_2"), video_records()));
    spit(path("cmds"), "load " + path("av.kiv") + "\n" + replay.commands + "quit\n");

    // The receiver: one rtpbin, session 0 the audio, session 1 the video;
    // its jitter buffers hold a second, so that a replay that leaves late on
    // a busy machine is still decoded whole.
    const std::string rtp = "application/x-rtp,media=";
    std::vector<std::string> receiver{
        "gst-launch-1.0", "-m", "-e", "rtpbin", "name=rb", "latency=1000",
        "udpsrc", "address=" + group, "port=" + std::to_string(audio_port),
        "caps=" + rtp + "audio,clock-rate=44100,encoding-name=L16,channels=1,payload=11", "!", "rb.recv_rtp_sink_0",
        "udpsrc", "address=" + group, "port=" + std::to_string(audio_port + 1), "!", "rb.recv_rtcp_sink_0",
        "udpsrc", "address=" + group, "port=" + std::to_string(video_port),
        "caps=" + rtp + "video,clock-rate=90000,encoding-name=RAW,sampling=RGB,depth=(string)8,width=(string)" +
            std::to_string(kVideoSide) + ",height=(string)" + std::to_string(kVideoSide) + ",payload=96",
        "!", "rb.recv_rtp_sink_1",
        "udpsrc", "address=" + group, "port=" + std::to_string(video_port + 1), "!", "rb.recv_rtcp_sink_1",
        "rb.", "!", "rtpL16depay", "!", "multifilesink", "name=audio", "post-messages=true",
        "location=" + path("a%05d.raw"),
        "rb.", "!", "rtpvrawdepay", "!", "multifilesink", "name=video", "post-messages=true",
        "location=" + path("v%05d.raw")};
    ReplayTap tap(group, audio_port, video_port);
    ASSERT_TRUE(tap.ok());
    pid_t gst = spawn(receiver, path("gst.log"), path("gst.err"));
    ASSERT_GT(gst, 0);
    ChildGuard gst_guard{gst};
    for (int i = 0; i < 200 && slurp(path("gst.log")).find("Setting pipeline to PLAYING") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(slurp(path("gst.log")).find("Setting pipeline to PLAYING"), std::string::npos)
        << slurp(path("gst.log")) << slurp(path("gst.err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    pid_t tool = spawn({KIVTOOL, "run", path("cmds")}, "/dev/null", path("run.log"));
    ASSERT_GT(tool, 0);
    EXPECT_EQ(wait_exit(tool, 90), 0) << slurp(path("run.log"));
    // The jitter buffer holds the last second; then the receiver ends with
    // an end of stream, so that everything it decoded is in its files.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    kill(gst, SIGINT);
    EXPECT_EQ(wait_exit(gst, 30), 0) << slurp(path("gst.err"));
    tap.stop();
    const long long audio_sent = tap.packets(0), video_sent = tap.packets(1);

    const std::string log = slurp(path("gst.log"));
    const std::vector<Decoded> audio = written_buffers(log, "audio", false);
    const std::vector<Decoded> video = written_buffers(log, "video", true);
    const int audio_holes = pts_holes(audio, kAudioPacketMs), video_holes = pts_holes(video, kVideoFrameMs);
    std::printf("audio: %lld packets sent, %zu buffers decoded, %d holes\n", audio_sent, audio.size(),
                audio_holes);
    std::printf("video: %lld packets sent, %zu frames decoded, %d holes\n", video_sent, video.size(),
                video_holes);

    // The receiver learnt both sources' names from the replay's RTCP: the
    // same CNAME, by which it pairs them for synchronisation.
    for (const char* session : {"rtpsession0", "rtpsession1"})
        EXPECT_NE(log.find(std::string("from element \"") + session +
                           "\" (element): application/x-rtp-source-sdes, cname=(string)\"avsync\\@localhost\""),
                  std::string::npos)
            << session;

    // Over 10 s of playing: 50 audio packets and 25 video frames a second.
    EXPECT_GT(audio_sent, 400);
    EXPECT_GT(video_sent, 200);
    // Every packet decoded, but for a few that the jitter buffer may drop
    // around the transport jumps.
    EXPECT_GE(static_cast<long long>(audio.size()), audio_sent - 10);
    EXPECT_LE(static_cast<long long>(audio.size()), audio_sent);
    EXPECT_GE(static_cast<long long>(video.size()), video_sent - 5);
    EXPECT_LE(static_cast<long long>(video.size()), video_sent);
    for (const auto* s : {&audio, &video})
        for (const Decoded& d : *s) {
            ASSERT_GE(d.pts_ns, 0) << "a buffer without presentation time";
            ASSERT_GE(d.tick, 0) << "a buffer whose content is not the recording's";
        }

    // No stall: successive buffers follow each other in presentation time
    // by about their duration, across the rewinds, the jumps and the loop
    // round as within the recording; the one long step is the pause, as
    // long as it lasted (the RTP time of a live sender runs on through a
    // silence).
    for (const auto& [name, s] : {std::pair<const char*, const std::vector<Decoded>*>{"audio", &audio},
                                  {"video", &video}}) {
        const std::vector<double> steps = pts_steps_ms(*s);
        ASSERT_GT(steps.size(), 100u) << name;
        std::printf("%s: the largest steps %.1f, %.1f and %.1f ms, the smallest %.1f ms\n", name, steps[0],
                    steps[1], steps[2], steps.back());
        const size_t pauses = replay.pause ? 1 : 0;
        if (replay.pause) {
            EXPECT_GT(steps[0], 700.0) << name;
            EXPECT_LT(steps[0], 5000.0) << name;
        }
        EXPECT_LT(steps[pauses], 250.0) << name;
        // The jitter buffer slaves its times to the arrivals and may move a
        // buffer back by a fraction of a millisecond; never by more.
        EXPECT_GT(steps.back(), -5.0) << name << ": presentation times running back";
    }
    EXPECT_LE(audio_holes, (replay.pause ? 1 : 0) + 3);
    EXPECT_LE(video_holes, (replay.pause ? 1 : 0) + 3);

    // The content went through every rewind, jump and loop round.
    int falls = 0, leaps = 0;
    for (size_t i = 1; i < audio.size(); ++i) {
        const int step = audio[i].tick - audio[i - 1].tick;
        if (step < 0) ++falls;
        if (step > 10) ++leaps;
    }
    std::printf("audio content: %d times back, %d leaps forward\n", falls, leaps);
    EXPECT_EQ(falls, replay.falls);
    EXPECT_EQ(leaps, replay.leaps);

    // Lip sync: each video frame against the audio buffer of its capture
    // moment (of the same pass through the recording: the one nearest in
    // presentation time).
    std::vector<double> offsets;
    for (const Decoded& v : video) {
        double best = 1e18;
        for (const Decoded& a : audio) {
            if (a.tick != v.tick) continue;
            const double d = (a.pts_ns - v.pts_ns) / 1e6;
            if (std::abs(d) < std::abs(best)) best = d;
        }
        if (best < 1e17) offsets.push_back(best);
    }
    ASSERT_GT(offsets.size(), video.size() * 9 / 10);
    std::vector<double> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    double worst = 0;
    for (double d : offsets) worst = std::max(worst, std::abs(d));
    std::printf("audio minus video presentation time over %zu frames: median %.1f ms, from %.1f to %.1f ms\n",
                offsets.size(), sorted[sorted.size() / 2], sorted.front(), sorted.back());
    EXPECT_LE(worst, 40.0);

    // The same pairs as the sender reports alone present them, without
    // rtpbin's jitter buffers (which leave offsets below 15 ms as they
    // find them): every report of the replay, from the first of a run to
    // the goodbye, puts audio and video of one moment within 40 ms.
    const std::vector<double> by_reports = report_offsets(tap.heard);
    ASSERT_GT(by_reports.size(), static_cast<size_t>(video_sent) * 9 / 10);
    sorted = by_reports;
    std::sort(sorted.begin(), sorted.end());
    std::printf("by the sender reports alone, over %zu frames: median %.1f ms, from %.1f to %.1f ms\n",
                sorted.size(), sorted[sorted.size() / 2], sorted.front(), sorted.back());
    EXPECT_GE(sorted.front(), -40.0);
    EXPECT_LE(sorted.back(), 40.0);
}

INSTANTIATE_TEST_SUITE_P(Replays, RtpbinReceiverTest, ::testing::ValuesIn(kReplays),
                         [](const ::testing::TestParamInfo<Replay>& info) { return std::string(info.param.name); });

}  // namespace
