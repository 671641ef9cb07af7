// Recording real senders: GStreamer (with rtpbin, which also sends RTCP),
// ffmpeg, and a generator of vat audio, vat control and RTP version 1, all
// sending to a loopback group inside the test namespace. The medium records
// on its real sockets through the real event loop; a second socket on the
// group witnesses what was sent; the files are read back and compared.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "tests/media/MediaTestSupport.h"

extern char** environ;

using namespace media_test;
using testing_support::pump_until;

namespace {

constexpr uint16_t kConf = 0x3131;

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool on_path(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Sleeps until `start` + `ms`.
void sleep_until(const timespec& start, long ms) {
    timespec t = start;
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// The generator (a child process): 1.5 s of vat PCM audio (20 ms packets,
// talkspurt on the first), vat ID messages every 240 ms and a DONE at the
// end, RTP version 1 every 100 ms with its own SSRC option, and a few
// malformed datagrams among them.
[[noreturn]] void generator(const Endpoint& e) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char ttl = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in data{}, control{};
    data.sin_family = control.sin_family = AF_INET;
    inet_aton(e.group.c_str(), &data.sin_addr);
    control.sin_addr = data.sin_addr;
    data.sin_port = htons(static_cast<uint16_t>(e.port));
    control.sin_port = htons(static_cast<uint16_t>(e.port + 1));
    auto send = [&](const std::string& p, const sockaddr_in& to) {
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < 75; ++i) {
        sleep_until(start, 20L * i);
        send(vat(0, kConf, 40000 + 160u * i, i == 0, 160), data);
        if (i % 12 == 6) send(vat_id(kConf, "gen [1] $x"), control);
        if (i % 5 == 0)
            send(rtpv1(static_cast<uint16_t>(300 + i / 5), 5000 + 100u * (i / 5), {v1_ssrc(0x0ABC)}, 60), data);
        if (i == 10) send(rtp(0, 1, 2, 3).substr(0, 9), data);                    // truncated RTP
        if (i == 70) send(vat_id(kConf, "no terminator").substr(0, 10), control);  // ID without its NUL
    }
    sleep_until(start, 20L * 75);
    send(vat_done(kConf), control);
    _exit(0);
}

class RecordLiveTest : public MediaTest {
protected:
    Endpoint e;
    Capture witness_data;
    Capture witness_control;
    std::unique_ptr<TestRTPMedia> m;

    void SetUp() override {
        MediaTest::SetUp();
        KIV_REQUIRE_PRIVATE_NETNS();
        e = endpoint();
        loop::Clock::set(nullptr);  // the real session clock
        m = std::make_unique<TestRTPMedia>(prefix(), 0, e.group, e.port, kConf, 0, 1);
        ASSERT_EQ(m->get_media_state(), MEDIA_STOPPED) << m->get_error_msg();
        ASSERT_TRUE(witness_data.listen(e));
        ASSERT_TRUE(witness_control.listen(e, 1));
        ASSERT_EQ(m->media_change_state(MEDIA_RECORDING, 0, 1), MRC_OK);
        m->record_now();
        session_clock().start(0, 1.0f, 1);
    }
    void TearDown() override {
        m.reset();
        MediaTest::TearDown();
    }

    // Runs the event loop until the sender has ended and everything it sent
    // has been read, then stops the recording and reads it back. A sender
    // that `may_linger` (gst-launch with rtpbin now and then stays after its
    // end of stream, having sent everything) is ended once nothing came for
    // a second.
    std::vector<Record> record_until_exit(pid_t pid, bool may_linger = false, int timeout_ms = 20000) {
        EXPECT_GT(pid, 0);
        int status = -1;
        bool lingered = false;
        auto quiet = [&] {
            auto last = std::max(witness_data.last, witness_control.last);
            return !witness_data.got.empty() && std::chrono::steady_clock::now() - last > std::chrono::seconds(1);
        };
        bool ended = pump_until(
            [&] {
                if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) pid = -1;
                if (pid > 0 && may_linger && quiet()) {
                    kill(pid, SIGTERM);
                    waitpid(pid, &status, 0);
                    pid = -1;
                    lingered = true;
                }
                return pid <= 0;
            },
            timeout_ms);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << "the sender did not end in time";
        if (!lingered) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        pump_until([] { return false; }, 300);  // the last datagrams
        m->media_change_state(MEDIA_STOPPED, 0, 0);
        m.reset();
        auto r = read_recording(prefix());
        EXPECT_FALSE(r.empty());
        if (!r.empty()) {
            EXPECT_EQ(r.back().hdr.channel, KIV_CH_TIME);  // the end mark
            r.pop_back();
        }
        for (size_t i = 1; i < r.size(); ++i) EXPECT_LE(r[i - 1].hdr.ts, r[i].hdr.ts) << "record " << i;
        return r;
    }

    // Checks the RTP version 2 part of a recording against what the witness
    // saw: every data packet stored once with its SSRC replaced, the same
    // replacement in the source's RTCP, the first packet marked, and the
    // stream's length kept.
    void check_rtp(const std::vector<Record>& r, double seconds) {
        std::map<uint32_t, std::vector<uint16_t>> sent, stored;  // by SSRC: sequence numbers
        std::map<uint32_t, std::string> sent_payload;
        for (const auto& p : witness_data.got) {
            if (p.size() < 12 || (static_cast<uint8_t>(p[0]) >> 6) != 2) continue;
            sent[get32(p, 8)].push_back(get16(p, 2));
        }
        ASSERT_EQ(sent.size(), 1u);
        uint32_t original = sent.begin()->first;
        uint32_t replacement = 0;
        std::vector<const Record*> data;
        for (const auto& rec : r) {
            if (rec.hdr.channel != KIV_CH_DATA) continue;
            data.push_back(&rec);
            uint32_t id = get32(rec.data, 8);
            if (replacement == 0) replacement = id;
            EXPECT_EQ(id, replacement);
            stored[id].push_back(get16(rec.data, 2));
        }
        ASSERT_FALSE(data.empty());
        EXPECT_NE(replacement, original);
        auto a = sent.begin()->second, b = stored[replacement];
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);  // every datagram once
        EXPECT_EQ(data.front()->hdr.flags, NEW_TS | NEW_SP | NEW_FMT);
        for (size_t i = 1; i < data.size(); ++i) EXPECT_EQ(data[i]->hdr.flags, 0) << i;
        double span = (data.back()->hdr.ts - data.front()->hdr.ts) / 1000.0;
        // The stamps come from the receiving program's clock: a busy machine
        // may stall the sender or the receiver for a while, which bunches or
        // stretches the arrivals, so only a length far off (a wrong unit, a
        // clock that does not run) counts as a fault.
        EXPECT_GT(span, 0.5 * seconds) << "recorded length";
        EXPECT_LT(span, 3.0 * seconds) << "recorded length";

        size_t rtcp = 0;
        for (const auto& rec : r) {
            if (rec.hdr.channel != KIV_CH_SESSION) continue;
            ++rtcp;
            EXPECT_EQ(get32(rec.data, 4), replacement);
            bool seen = std::any_of(witness_control.got.begin(), witness_control.got.end(), [&](const std::string& p) {
                return p.size() == rec.data.size() && p.compare(8, std::string::npos, rec.data, 8) == 0 &&
                       get32(p, 4) == original;
            });
            EXPECT_TRUE(seen) << "stored RTCP that was not sent";
        }
        EXPECT_LE(rtcp, witness_control.got.size());
    }
};

TEST_F(RecordLiveTest, GStreamerAudioWithRtcp) {
    ASSERT_TRUE(on_path("gst-launch-1.0")) << "gst-launch-1.0 missing (tools/install-deps.sh installs it)";
    std::string host = "host=" + e.group;
    pid_t pid = spawn({"gst-launch-1.0", "-q", "rtpbin", "name=rb", "audiotestsrc", "is-live=true", "num-buffers=100",
                       "samplesperbuffer=160", "!", "audio/x-raw,rate=8000,channels=1", "!", "mulawenc", "!",
                       "rtppcmupay", "!", "rb.send_rtp_sink_0", "rb.send_rtp_src_0", "!", "udpsink", host,
                       "port=" + std::to_string(e.port), "ttl-mc=0", "rb.send_rtcp_src_0", "!", "udpsink", host,
                       "port=" + std::to_string(e.port + 1), "ttl-mc=0", "sync=false", "async=false"});
    auto r = record_until_exit(pid, true);
    EXPECT_EQ(witness_data.got.size(), 100u);
    check_rtp(r, 2.0);
    size_t rtcp = std::count_if(r.begin(), r.end(), [](const Record& x) { return x.hdr.channel == KIV_CH_SESSION; });
    EXPECT_GE(rtcp, 1u);  // the report at the end (with its BYE) comes while the source is active
}

TEST_F(RecordLiveTest, GStreamerVideoWithADynamicPayloadType) {
    ASSERT_TRUE(on_path("gst-launch-1.0")) << "gst-launch-1.0 missing (tools/install-deps.sh installs it)";
    std::string host = "host=" + e.group;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    pid_t pid = spawn({"gst-launch-1.0", "-q", "rtpbin", "name=rb", "videotestsrc", "is-live=true", "num-buffers=30",
                       "!", "video/x-raw,width=160,height=120,framerate=15/1", "!", "vp8enc", "deadline=1", "!",
                       "rtpvp8pay", "!", "rb.send_rtp_sink_0", "rb.send_rtp_src_0", "!", "udpsink", host,
                       "port=" + std::to_string(e.port), "ttl-mc=0", "rb.send_rtcp_src_0", "!", "udpsink", host,
                       "port=" + std::to_string(e.port + 1), "ttl-mc=0", "sync=false", "async=false"});
    auto r = record_until_exit(pid, true);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("unknown payload type"), std::string::npos);
    // 30 frames at 15 a second on a 90 kHz clock the table does not know:
    // stamped on arrival, two seconds long, not ninety times that.
    check_rtp(r, 2.0);
    const std::string line = "RTPMedia::get_rtp_clock() unknown payload type 96\n";
    size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("unknown payload type", at + line.size()), std::string::npos) << "reported once only: " << out;
}

TEST_F(RecordLiveTest, FfmpegAudio) {
    ASSERT_TRUE(on_path("ffmpeg")) << "ffmpeg missing (tools/install-deps.sh installs it)";
    pid_t pid = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=8000:duration=2", "-c:a", "pcm_mulaw", "-f", "rtp",
                       "rtp://" + e.group + ":" + std::to_string(e.port) + "?ttl=0"});
    auto r = record_until_exit(pid);
    check_rtp(r, 2.0);
}

TEST_F(RecordLiveTest, FfmpegJpegVideoOnTheNinetyKilohertzClock) {
    ASSERT_TRUE(on_path("ffmpeg")) << "ffmpeg missing (tools/install-deps.sh installs it)";
    pid_t pid = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                       "testsrc=size=160x120:rate=10:duration=2", "-c:v", "mjpeg", "-huffman", "default", "-pix_fmt",
                       "yuvj420p", "-f", "rtp", "rtp://" + e.group + ":" + std::to_string(e.port) + "?ttl=0"});
    auto r = record_until_exit(pid);
    auto first = std::find_if(r.begin(), r.end(), [](const Record& x) { return x.hdr.channel == KIV_CH_DATA; });
    ASSERT_NE(first, r.end());
    EXPECT_EQ(first->data[1] & 0x7F, 26);
    check_rtp(r, 1.9);
}

TEST_F(RecordLiveTest, VatAudioVatControlAndRtpVersionOne) {
    testing::internal::CaptureStderr();
    pid_t pid = fork();
    if (pid == 0) generator(e);
    auto r = record_until_exit(pid);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("malformed datagram dropped (truncated RTP header, 9 bytes from 127.0.0.1)"),
              std::string::npos) << err;
    EXPECT_NE(err.find("malformed datagram dropped (vat ID text without its NUL"), std::string::npos) << err;

    std::vector<const Record*> vat_data, v1, ids, done;
    for (const auto& rec : r) {
        int version = static_cast<uint8_t>(rec.data[0]) >> 6;
        if (rec.hdr.channel == KIV_CH_DATA && version == 0) vat_data.push_back(&rec);
        if (rec.hdr.channel == KIV_CH_DATA && version == 1) v1.push_back(&rec);
        if (rec.hdr.channel == KIV_CH_SESSION && rec.data[1] == 1) ids.push_back(&rec);
        if (rec.hdr.channel == KIV_CH_SESSION && rec.data[1] == 2) done.push_back(&rec);
    }
    ASSERT_EQ(vat_data.size(), 75u);
    EXPECT_EQ(vat_data.front()->hdr.flags, NEW_TS | NEW_SP | NEW_FMT);
    for (size_t i = 1; i < vat_data.size(); ++i) {
        EXPECT_EQ(vat_data[i]->hdr.flags, 0) << i;
        EXPECT_EQ(vat_data[i]->data, vat(0, kConf, 40000 + 160u * i, false, 160)) << i;
    }
    // Sent over 1.48 s; generous bounds for a busy machine (see above).
    double vat_span = (vat_data.back()->hdr.ts - vat_data.front()->hdr.ts) / 1000.0;
    EXPECT_GT(vat_span, 0.7);
    EXPECT_LT(vat_span, 4.5);
    EXPECT_EQ(ids.size(), 6u);
    for (const Record* id : ids) EXPECT_EQ(id->data, vat_id(kConf, "gen [1] $x"));
    EXPECT_EQ(done.size(), 1u);

    ASSERT_EQ(v1.size(), 15u);
    uint16_t id = get16(v1.front()->data, 10);
    EXPECT_NE(id, 0x0ABC);
    for (size_t i = 0; i < v1.size(); ++i) {
        EXPECT_EQ(get16(v1[i]->data, 10), id) << i;  // the source's own option, rewritten
        EXPECT_EQ(v1[i]->data.size(), 8u + 4 + 60) << i;
        EXPECT_EQ(static_cast<uint8_t>(v1[i]->data[0]) >> 6, 1) << i;
        EXPECT_EQ(get16(v1[i]->data, 2), 300 + i) << i;
    }
    EXPECT_EQ(v1.front()->hdr.flags, NEW_TS | NEW_SP);
    double v1_span = (v1.back()->hdr.ts - v1.front()->hdr.ts) / 1000.0;
    EXPECT_GT(v1_span, 0.7);
    EXPECT_LT(v1_span, 4.5);
}

}  // namespace
