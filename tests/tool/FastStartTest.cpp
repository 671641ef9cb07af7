// kivtool play deep into a long recording: a 12-hour session of an audio
// medium (50 packets/s, its records 7 ms off the whole second) and a video
// medium (125 packets/s, frames on the whole second), played from a
// position; the first datagram of each medium at a receiver is the first
// record at or after that position, byte for byte, and the medium whose
// record comes first sends first. How fast it comes is measured by
// bench/ProgramBench, not here. Runs inside the private test namespace.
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

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/tool/ProcessSupport.h"
#include "storage/KivFile.h"
#include "tests/support/Netns.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

using kiv_test::TempDir;

constexpr uint32_t kHours = 12;
constexpr uint32_t kAudioOffsetMs = 7;

// A start position, and the groups of its run: runs of the table may go
// on at the same time, each on groups of its own.
struct Start {
    const char* from;
    const char* audio_group;
    int audio_port;
    const char* video_group;
    int video_port;
};

std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The packet of record `index`: an RTP header, then the record's number and
// a byte pattern that depends on it.
std::string packet(uint8_t pt, uint32_t index, uint32_t rtp_ts, uint32_t ssrc) {
    std::string p(20, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(pt);
    p[2] = static_cast<char>(index >> 8);
    p[3] = static_cast<char>(index);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(rtp_ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<char>(index >> (24 - 8 * i));
    for (int i = 16; i < 20; ++i) p[i] = static_cast<char>(index * 7 + i);
    return p;
}

// Audio record i lies at 7 + 20 i ms; video record i at 40 (i / 5) ms.
uint32_t audio_ms(uint32_t i) { return kAudioOffsetMs + 20 * i; }
uint32_t video_ms(uint32_t i) { return 40 * (i / 5); }
constexpr uint32_t kAudioRecords = kHours * 3600 * 50;
constexpr uint32_t kVideoRecords = kHours * 3600 * 125;

// The first record at or after `ms`.
uint32_t first_audio_at(uint32_t ms) { return ms <= kAudioOffsetMs ? 0 : (ms - kAudioOffsetMs + 19) / 20; }
uint32_t first_video_at(uint32_t ms) { return (ms + 39) / 40 * 5; }

bool write_recording(const std::string& prefix, bool video) {
    KivFile f(0);
    if (f.open(prefix, 0) > KIV_OK) return false;
    const uint32_t records = video ? kVideoRecords : kAudioRecords;
    for (uint32_t i = 0; i < records; ++i) {
        const std::string p =
            video ? packet(31, i, (i / 5) * 3600, 0x5eed0012u) : packet(0, i, i * 160, 0x5eed0011u);
        Kiv_Hdr h;
        h.ts = video ? video_ms(i) : audio_ms(i);
        h.channel = KIV_CH_DATA;
        h.len = static_cast<uint16_t>(p.size());
        if (f.write(&h, p.data()) > KIV_OK) return false;
    }
    return f.close() == KIV_OK;
}

// The first datagram of each medium, with its kernel arrival time, while
// the player runs.
struct FirstPackets {
    std::string payload[2];
    double ms[2] = {0, 0};
    long long count[2] = {0, 0};
    int status = -1;
};

class TwoGroupReceiver {
public:
    explicit TwoGroupReceiver(const Start& start) {
        const std::pair<const char*, int> groups[] = {{start.audio_group, start.audio_port},
                                                      {start.video_group, start.video_port}};
        for (int k = 0; k < 2; ++k) {
            fd_[k] = socket(AF_INET, SOCK_DGRAM, 0);
            int one = 1;
            setsockopt(fd_[k], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            setsockopt(fd_[k], SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
            int buf = 4 << 20;
            setsockopt(fd_[k], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(groups[k].second));
            a.sin_addr.s_addr = inet_addr(groups[k].first);
            ip_mreq m{};
            m.imr_multiaddr.s_addr = inet_addr(groups[k].first);
            ok_ = ok_ && bind(fd_[k], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  setsockopt(fd_[k], IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
        }
    }
    ~TwoGroupReceiver() {
        for (int fd : fd_) close(fd);
    }
    bool ok() const { return ok_; }

    // Receives until `pid` ended and nothing more came for half a second
    // (at most `seconds`; the player is killed then).
    FirstPackets run(pid_t pid, int seconds) {
        FirstPackets f;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        bool ended = false;
        for (;;) {
            pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
            if (poll(p, 2, ended ? 500 : 50) > 0) {
                for (int k = 0; k < 2; ++k)
                    if (p[k].revents & POLLIN) take(k, &f);
                continue;
            }
            if (ended) return f;
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                ended = true;
                f.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            } else if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                return f;
            }
        }
    }

private:
    void take(int k, FirstPackets* f) {
        char buf[2048];
        char control[128];
        iovec io{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_[k], &msg, MSG_DONTWAIT);
        if (n < 0) return;
        if (f->count[k]++ > 0) return;
        f->payload[k].assign(buf, static_cast<size_t>(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                f->ms[k] = ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
            }
        }
    }
    int fd_[2] = {-1, -1};
    bool ok_ = true;
};

void PrintTo(const Start& start, std::ostream* os) { *os << start.from; }

// The RTP payload of a datagram (what the player never rewrites).
std::string rtp_payload(const std::string& datagram) { return datagram.size() > 12 ? datagram.substr(12) : ""; }

class FastStartTest : public ::testing::TestWithParam<Start> {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>("kiv-fast-start");
        written_ = write_recording(*dir_ / "long_rtp_1", false) && write_recording(*dir_ / "long_rtp_2", true);
    }
    // The session of the recording, on the groups of this run.
    static void write_session(const Start& start) {
        std::ofstream(*dir_ / "long.kiv", std::ios::binary)
            << "<MBONE_KIV 1.0>\nsession_name=twelve hours\nsession_max_ttl=1\n"
               "1=media_type=1\n1=media_name=audio\n1=media_ip=" << start.audio_group
            << "\n1=media_port=" << start.audio_port
            << "\n1=media_ttl=0\n2=media_type=1\n2=media_name=video\n2=media_ip=" << start.video_group
            << "\n2=media_port=" << start.video_port << "\n2=media_ttl=0\n";
    }
    static void TearDownTestSuite() { dir_.reset(); }
    void SetUp() override {
        KIV_REQUIRE_PRIVATE_NETNS();
        ASSERT_TRUE(written_) << "cannot write the 12-hour recording";
    }
    static std::unique_ptr<TempDir> dir_;
    static bool written_;
};

std::unique_ptr<TempDir> FastStartTest::dir_;
bool FastStartTest::written_ = false;

// Seconds of "h:m:s".
uint32_t seconds_of(const std::string& hms) {
    unsigned h = 0, m = 0, s = 0;
    std::sscanf(hms.c_str(), "%u:%u:%u", &h, &m, &s);
    return h * 3600 + m * 60 + s;
}

TEST_P(FastStartTest, FirstPacketOfEachMediumIsItsFirstRecordAtOrAfterTheStart) {
    const std::string from = GetParam().from;
    write_session(GetParam());
    const uint32_t from_ms = seconds_of(from) * 1000;
    char to[16];
    const uint32_t to_s = seconds_of(from) + 1;
    std::snprintf(to, sizeof to, "%u:%02u:%02u", to_s / 3600, to_s / 60 % 60, to_s % 60);
    const std::string log = *dir_ / "play.log";
    TwoGroupReceiver r(GetParam());
    ASSERT_TRUE(r.ok());
    std::vector<std::string> args{KIVTOOL, "play", *dir_ / "long.kiv", "--from", from};
    if (to_s < kHours * 3600) args.insert(args.end(), {"--to", to});
    const pid_t pid = tool_test::spawn(args, "/dev/null", log);
    ASSERT_GT(pid, 0);
    const FirstPackets f = r.run(pid, 60);
    ASSERT_EQ(f.status, 0) << slurp(log);
    ASSERT_GT(f.count[0], 0) << slurp(log);
    ASSERT_GT(f.count[1], 0) << slurp(log);

    const uint32_t audio = first_audio_at(from_ms);
    const uint32_t video = first_video_at(from_ms);
    ASSERT_LT(audio, kAudioRecords);
    ASSERT_LT(video, kVideoRecords);
    EXPECT_EQ(rtp_payload(f.payload[0]), rtp_payload(packet(0, audio, audio * 160, 0x5eed0011u)))
        << "audio: expected record " << audio << " at " << audio_ms(audio) << " ms";
    EXPECT_EQ(rtp_payload(f.payload[1]), rtp_payload(packet(31, video, (video / 5) * 3600, 0x5eed0012u)))
        << "video: expected record " << video << " at " << video_ms(video) << " ms";
    // The video frame lies on the start second, the audio record 7 ms
    // after it: the player sends the video first.
    EXPECT_LE(f.ms[1], f.ms[0]);
    // The second played from the start holds every record in it (the last
    // second of the recording up to its end).
    EXPECT_GE(f.count[0], 45);
    EXPECT_GE(f.count[1], 120);
}

INSTANTIATE_TEST_SUITE_P(Positions, FastStartTest,
                         ::testing::Values(Start{"10:00:00", "239.255.62.1", 5050, "239.255.62.2", 5052},
                                           Start{"0:00:00", "239.255.62.3", 5054, "239.255.62.4", 5056},
                                           Start{"11:59:59", "239.255.62.5", 5058, "239.255.62.6", 5060}),
                         [](const ::testing::TestParamInfo<Start>& info) {
                             std::string name = info.param.from;
                             for (char& c : name)
                                 if (c == ':') c = '_';
                             return "At_" + name;
                         });

}  // namespace
