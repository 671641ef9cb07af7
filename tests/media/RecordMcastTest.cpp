// Recording and replaying beyond IPv4 any-source groups, through the real
// sockets and event loop of the test namespace: an IPv6 group sent to by
// GStreamer over the veth pair v0/v1 (IPv6 multicast is not delivered
// through loopback), recorded, and replayed to a capturing receiver; and a
// source-specific medium that records only its named sender while another
// sends to the same group and port.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "tests/media/MediaTestSupport.h"

// Handed to posix_spawnp below so the child inherits this process's environment.
extern char** environ;

using namespace media_test;
using testing_support::pump_until;

namespace {

constexpr uint16_t kConf = 0x4141;

// Builds a null-terminated argv whose pointers stay valid while `args` lives, sends the child's
// stdin and stdout to /dev/null while leaving stderr visible, and searches PATH for argv[0];
// returns the child's pid, or -1 when posix_spawnp fails.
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

// Relies on the shell's `command -v`, whose exit status is 0 only when the program is found.
bool on_path(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A group of this test process (tests run in parallel in one namespace).
std::string ipv6_group() {
    // Uses the low 16 bits of the pid in hex: pid 70000 (0x11170) gives "ff05::4b:1170". 40 bytes
    // hold any result.
    char text[40];
    std::snprintf(text, sizeof text, "ff05::4b:%x", static_cast<unsigned>(getpid()) & 0xFFFF);
    return text;
}
std::string ssm_group() {
    unsigned pid = static_cast<unsigned>(getpid());
    return "232.192." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF);
}

// A receiver on a group joined as a medium names it.
class JoinedCapture : public MCSocket {
public:
    // Parallel vectors, one entry per received datagram: its bytes and its sender.
    std::vector<std::string> got;
    std::vector<sockaddr_storage> from;
    bool listen(const std::string& group, int port, const McastJoin& join) {
        // Succeeds only when both the open and the activation of the read handler return 1.
        return open(group, port, 1, 1, 1, join) == 1 && activate_read_hdlr() == 1;
    }
    void handle(eventtype ev) override {
        if (ev != READ) return;
        // Shared by all instances; 65536 bytes hold any UDP payload.
        static char buf[65536];
        // receive() takes an IPv4 address, so the full sender, which may be IPv6, comes from
        // last_sender() as a sockaddr_storage.
        sockaddr_in folded{};
        ssize_t n = receive(buf, sizeof buf, &folded);
        if (n >= 0) {
            got.emplace_back(buf, static_cast<size_t>(n));
            from.push_back(last_sender());
        }
    }
};

// A plain IPv4 sender bound to `source`.
void send_from(const char* source, const std::string& group, int port, const std::string& payload) {
    // Binding to `source` with port 0 makes the kernel choose the port, while the address selects
    // which loopback sender the datagram comes from.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << source;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, group.c_str(), &to.sin_addr);
    EXPECT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));
    ::close(fd);
}

class RecordMcastTest : public MediaTest {
protected:
    std::unique_ptr<TestRTPMedia> m;

    void start_recording(const std::string& group, int port, int ttl, const McastJoin& join) {
        // Reset before the medium is built so that it runs on the real session clock.
        loop::Clock::set(nullptr);  // the real session clock
        m = std::make_unique<TestRTPMedia>(prefix(), 0, group, port, kConf, static_cast<unsigned char>(ttl), 1, join);
        ASSERT_EQ(m->get_media_state(), MEDIA_STOPPED) << m->get_error_msg();
        ASSERT_EQ(m->media_change_state(MEDIA_RECORDING, 0, 1), MRC_OK);
        m->record_now();
        session_clock().start(0, 1.0f, 1);
    }
    std::vector<Record> stop_recording() {
        // Stopping and destroying the medium before reading lets the recording files be complete;
        // only data-channel records are returned.
        m->media_change_state(MEDIA_STOPPED, 0, 0);
        m.reset();
        std::vector<Record> r = read_recording(prefix());
        std::vector<Record> data;
        for (const Record& x : r)
            if (x.hdr.channel == KIV_CH_DATA) data.push_back(x);
        return data;
    }
};

TEST_F(RecordMcastTest, AnIPv6GroupFromGStreamerIsRecordedAndReplayedOverTheVeth) {
    KIV_REQUIRE_PRIVATE_NETNS();
    if (!testing_support::has_test_veth()) GTEST_SKIP() << "needs the veth pair v0/v1 of tools/netns-run";
    ASSERT_TRUE(on_path("gst-launch-1.0")) << "gst-launch-1.0 missing (tools/install-deps.sh installs it)";
    const std::string group = ipv6_group();
    const int port = 31000;
    // No source list; the group is joined on interface v0.
    const McastJoin on_v0{{}, "v0"};
    start_recording(group, port, 1, on_v0);
    // Joins the same group to capture exactly what GStreamer sent, for comparison with the
    // recording.
    JoinedCapture witness;
    ASSERT_TRUE(witness.listen(group, port, on_v0));

    // 50 buffers of 160 samples at 8000 Hz make 50 RTP packets, 20 ms apart, because sync=true
    // paces them in real time.
    pid_t pid = spawn({"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "num-buffers=50",
                       "samplesperbuffer=160", "!", "audio/x-raw,rate=8000,channels=1", "!", "mulawenc", "!",
                       "rtppcmupay", "!", "udpsink", "host=" + group, "port=" + std::to_string(port),
                       "multicast-iface=v0", "ttl-mc=1", "loop=true", "sync=true"});
    ASSERT_GT(pid, 0);
    int status = -1;
    // Polls the child without blocking while the loop runs, so the recorder reads during the send;
    // a child still running after 20000 ms is killed and reaped.
    const bool ended = pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the sender did not end in time";
    pump_until([&] { return witness.got.size() >= 50; }, 3000);
    // A further 200 ms lets the recorder read the datagrams that arrived last.
    pump_until([] { return false; }, 200);  // the last datagrams
    std::vector<Record> recorded = stop_recording();
    ASSERT_EQ(witness.got.size(), 50u);
    EXPECT_EQ(witness.from[0].ss_family, AF_INET6);
    ASSERT_EQ(recorded.size(), 50u);
    for (size_t i = 0; i < recorded.size(); ++i) {
        // Stored as sent, apart from the SSRC that recording replaces.
        EXPECT_EQ(recorded[i].data.substr(12), witness.got[i].substr(12)) << i;
        EXPECT_EQ(get16(recorded[i].data, 2), get16(witness.got[i], 2)) << i;
    }

    // Replayed to the same group from v0, with the medium's hop limit.
    JoinedCapture receiver;
    ASSERT_TRUE(receiver.listen(group, port, on_v0));
    // Uses the same prefix, so it plays the file that was just recorded.
    auto player = std::make_unique<TestRTPMedia>(prefix(), 1, group, port, kConf, 1, 1, on_v0);
    ASSERT_EQ(player->get_media_state(), MEDIA_STOPPED) << player->get_error_msg();
    ASSERT_EQ(player->media_change_state(MEDIA_PLAYING, 0, 0), MRC_OK);
    for (size_t i = 0; i < recorded.size(); ++i) {
        unsigned ts = 0;
        // The third argument is true only for the first unit.
        media_rcs rc = player->read_next_sync_unit(&ts, 1.0f, i == 0);
        // MRC_END_OF_FILE is accepted, since the last unit may report the end of the file.
        ASSERT_TRUE(rc == MRC_OK || rc == MRC_END_OF_FILE) << i << " " << rc;
        player->send_pending_sync_unit();
    }
    ASSERT_TRUE(pump_until([&] { return receiver.got.size() >= recorded.size(); }, 5000));
    // An extra 100 ms lets any surplus datagram show up in the size check.
    pump_until([] { return false; }, 100);
    ASSERT_EQ(receiver.got.size(), recorded.size());
    for (size_t i = 0; i < recorded.size(); ++i)
        EXPECT_EQ(receiver.got[i].substr(12), recorded[i].data.substr(12)) << i;
    EXPECT_EQ(receiver.from[0].ss_family, AF_INET6);
    player.reset();
}

TEST_F(RecordMcastTest, ASourceSpecificMediumRecordsOnlyItsNamedSender) {
    KIV_REQUIRE_PRIVATE_NETNS();
    const std::string group = ssm_group();
    const int port = 31010;
    start_recording(group, port, 0, McastJoin{{"127.0.0.2"}, ""});
    // Two senders to the same group and port: 127.0.0.1 (payload 'o') and
    // the named 127.0.0.2 (payload 'n').
    for (int i = 0; i < 20; ++i) {
        // The two senders use different sequence ranges (100+i and 500+i) and fill bytes, so every
        // stored record shows which sender it came from.
        send_from("127.0.0.1", group, port, rtp(0, static_cast<uint16_t>(100 + i), 160u * i, 0x1111, 160, false, 'o'));
        send_from("127.0.0.2", group, port, rtp(0, static_cast<uint16_t>(500 + i), 160u * i, 0x2222, 160, false, 'n'));
    }
    // There is no condition to wait for, so the loop runs a fixed 500 ms to deliver everything
    // that will arrive.
    pump_until([] { return false; }, 500);
    std::vector<Record> recorded = stop_recording();
    ASSERT_EQ(recorded.size(), 20u);
    for (size_t i = 0; i < recorded.size(); ++i) {
        EXPECT_EQ(recorded[i].data.substr(12), std::string(160, 'n')) << i;
        EXPECT_EQ(get16(recorded[i].data, 2), 500 + i) << i;
    }
}

TEST_F(RecordMcastTest, AMediumThatCannotJoinSaysWhy) {
    KIV_REQUIRE_PRIVATE_NETNS();
    // The constructors' stderr output is captured and discarded.
    testing::internal::CaptureStderr();
    TestRTPMedia a(prefix("a"), 0, ssm_group(), 31020, kConf, 0, 1);
    // Names an interface that does not exist.
    TestRTPMedia b(prefix("b"), 0, "239.1.2.3", 31020, kConf, 0, 1, McastJoin{{}, "eth9"});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.get_media_state(), MEDIA_INVALID);
    EXPECT_EQ(a.get_error_msg(), "Cannot open data socket.\nMCSocket::open(): " + ssm_group() + ": " + ssm_group() +
                                     " is a source-specific group (232.0.0.0/8): name the source to receive from");
    EXPECT_EQ(b.get_media_state(), MEDIA_INVALID);
    EXPECT_EQ(b.get_error_msg(),
              "Cannot open data socket.\nMCSocket::open(): 239.1.2.3: there is no network interface \"eth9\"");
}

}  // namespace
