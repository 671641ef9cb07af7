// A crash loses at most the last half second: the real program records a
// steady RTP stream sent by this test, is killed with SIGKILL at a random
// moment, and its files are read back. Every packet sent more than 0.5 s
// before the kill (on the sender's clock) must be there, once, byte for
// byte; nothing else may be.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include "tests/media/MediaTestSupport.h"
#include "tests/support/Netns.h"

extern char** environ;

using namespace media_test;

namespace {

constexpr uint32_t kSsrc = 0x5eed1234;
// Each datagram is a 12-byte RTP header followed by this payload, so every stored data record must
// be 172 bytes long.
constexpr size_t kPayload = 160;  // 172-byte datagrams, as PCMU in 20 ms packets
// Half a second in nanoseconds. Packets sent earlier than the kill time minus this margin must all
// be found in the files.
constexpr int64_t kDurableNs = 500'000'000;

// Uses the monotonic clock, as the sender's pacing and the kill time do, so `sent_at` entries and
// `killed_at` can be compared directly.
int64_t mono_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The datagram with sequence number `seq`: its payload derives from seq.
std::string packet(uint16_t seq) {
    // The header's timestamp is seq times 160. Payload byte i is (seq*31 + i*7) & 0xff, written
    // after the 12-byte header; for seq 2 and i 3 that is 62+21 = 83. Any stored copy can
    // therefore be rebuilt from its sequence number alone.
    std::string p = rtp(0, seq, seq * 160u, kSsrc, kPayload);
    for (size_t i = 0; i < kPayload; ++i) p[12 + i] = static_cast<char>((seq * 31u + i * 7u) & 0xff);
    return p;
}

// Returns the whole file as bytes. A file that cannot be opened yields an empty string, which the
// size check on the index then rejects.
std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads a big-endian 32-bit value at byte offset `o`.
uint32_t be32_at(const std::string& s, size_t o) {
    return (uint32_t{static_cast<uint8_t>(s[o])} << 24) | (uint32_t{static_cast<uint8_t>(s[o + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(s[o + 2])} << 8) | uint32_t{static_cast<uint8_t>(s[o + 3])};
}

class RecordCrashTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!testing_support::in_private_netns()) GTEST_SKIP() << "runs only inside tools/netns-run";
        // mkdtemp replaces the trailing X's in place, so `tmpl` then holds the created directory's
        // name.
        char tmpl[] = "/tmp/kiv-crash-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Reached only when a test ended before killing the recorder itself. The test resets
        // `pid_` to -1 after reaping, so a reaped pid is never signalled again.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Starts the program on a one-medium session recording at once from
    // `e`; returns once it says that it records.
    void start_recorder(const Endpoint& e) {
        // The script configures one rtp medium on the test's group and port under `dir_`, asks
        // `kiv_ctrl rec 1` to start recording, and prints "ready" with the resulting state, or
        // "failed" if the read step does not return 1.
        const std::string init = dir_ + "/init.tcl";
        std::ofstream f(init);
        f << "array set protocols {0 none 1 rtp 2 vat}\n"
             "set auto_blank_skip_time 0\n"
             "foreach {key value} [list data_dir {"
          << dir_
          << "} file_prefix crash nb_of_media 1 max_ttl 15 read_only {} index_media 1 name crash "
             "rec_enabled 1 start_recording 1 loop_mode 0 rec_timeout 0 auto_start 0 speed 1 state idle] {\n"
             "    set session($key) $value\n"
             "}\n"
             "set session(media_list,1,media_type) 1\n"
             "set session(media_list,1,media_ip) "
          << e.group << "\nset session(media_list,1,media_port) " << e.port
          << "\nset session(media_list,1,media_ttl) 0\n"
             "set session(media_list,1,media_cid) 0\n"
             "set session(media_list,1,media_name) audio\n"
             "set session(media_list,1,media_desc) {}\n"
             "set session(media_list,1,media_mute) 0\n"
             "set session(loaded) 1\n"
             "if {[kiv_ctrl read] != 1} { puts failed; flush stdout; exit 1 }\n"
             "update_main_win\n"
             "set session(state) [kiv_ctrl rec 1]\n"
             "puts \"ready $session(state)\"\n"
             "flush stdout\n";
        f.close();

        // The child's stdout goes into the pipe and its stdin comes from /dev/null. The child
        // closes its copy of the read end.
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::string program = KIV_PROGRAM;
        std::vector<char*> argv = {program.data(), const_cast<char*>("-i"), const_cast<char*>(init.c_str()), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Closing the parent's write end lets read() return 0 once the child exits. Without it, a
        // program that died before printing would block the loop forever.
        close(out[1]);
        // The first line says whether it records (generous: a loaded
        // machine may take long to start a program under X).
        std::string text;
        std::string line;
        char c;
        // Reads line by line until one begins with "ready" or "failed". Earlier output is kept in
        // `text` for the failure message.
        while (line.rfind("ready", 0) != 0 && line.rfind("failed", 0) != 0) {
            line.clear();
            while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
            if (line.empty() && c != '\n') break;  // the program ended
            text += line + "\n";
        }
        close(out[0]);
        ASSERT_EQ(line, "ready recording") << text;
    }

    std::string dir_;
    pid_t pid_ = -1;
};

TEST_P(RecordCrashTest, AKillLosesAtMostTheLastHalfSecondAndInventsNothing) {
    const int rate = GetParam();
    // Each rate gets its own endpoint so the two instances never share a group.
    const Endpoint e = endpoint(rate == 50 ? 3 : 4);
    start_recorder(e);
    // An ASSERT inside start_recorder returns only from that helper, so the test must stop here
    // itself.
    if (HasFatalFailure()) return;

    // The sender paces against absolute times and notes when it sent each
    // sequence number.
    std::vector<int64_t> sent_at(65536, -1);
    std::atomic<bool> stop{false};
    std::atomic<int> count{0};
    std::thread sender([&] {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        unsigned char ttl = 0;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_aton(e.group.c_str(), &to.sin_addr);
        to.sin_port = htons(static_cast<uint16_t>(e.port));
        const int64_t start = mono_ns();
        const int64_t period = 1'000'000'000 / rate;
        int n = 0;
        // Packet n is due at start + n*period; at 50/s, packet 10 is due 200 ms in. A late thread
        // sends at once without sleeping, catching up instead of drifting.
        while (!stop && n < 65536) {
            const int64_t due = start + period * n;
            if (mono_ns() < due) {
                timespec t{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
                continue;
            }
            std::string p = packet(static_cast<uint16_t>(n));
            sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            // Stamped after sendto returns, so a packet counted as durable really left at least
            // half a second before the kill.
            sent_at[n] = mono_ns();
            count = ++n;
        }
        close(fd);
    });

    // A random moment between 1 and 3 s into the stream.
    std::random_device rd;
    std::mt19937 gen(rd());
    const int kill_after_ms = std::uniform_int_distribution<int>(1000, 3000)(gen);
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
    const int64_t killed_at = mono_ns();
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    // Reaping and clearing `pid_` keeps TearDown from signalling the process again.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    stop = true;
    sender.join();
    // Read after join, so it covers every packet the sender numbered. A stored sequence number at
    // or above it was never sent.
    const int sent = count;

    // What the files hold, read without the program.
    const std::string idx = slurp(dir_ + "/crash_rtp_1.idx");
    const std::string rec = slurp(dir_ + "/crash_rtp_1.rec");
    // The index is a 20-byte header followed by 12-byte records: offset at +4, length at +8 and
    // channel at +10, all big-endian. The loop stops at the last complete record, so a torn
    // trailing record is ignored.
    ASSERT_GE(idx.size(), 20u);
    std::set<int> stored;
    for (size_t o = 20; o + 12 <= idx.size(); o += 12) {
        const uint32_t offset = be32_at(idx, o + 4);
        const uint16_t len = static_cast<uint16_t>((uint8_t(idx[o + 8]) << 8) | uint8_t(idx[o + 9]));
        const int channel = uint8_t(idx[o + 10]);
        ASSERT_LE(uint64_t{offset} + len, rec.size()) << "record " << (o - 20) / 12;
        if (channel != KIV_CH_DATA) continue;
        ASSERT_EQ(len, 12 + kPayload);
        std::string got = rec.substr(offset, len);
        const int seq = (uint8_t(got[2]) << 8) | uint8_t(got[3]);
        ASSERT_LT(seq, sent) << "a packet that was never sent";
        EXPECT_TRUE(stored.insert(seq).second) << "stored twice: " << seq;
        // Byte for byte, but for the SSRC the recorder replaces.
        std::string want = packet(static_cast<uint16_t>(seq));
        // Bytes 8 to 11 hold the SSRC the recorder replaces, so only the bytes before and after
        // them are compared.
        EXPECT_EQ(got.substr(0, 8), want.substr(0, 8)) << seq;
        EXPECT_EQ(got.substr(12), want.substr(12)) << seq;
    }
    int durable = 0;
    std::vector<int> missing;
    for (int s = 0; s < sent; ++s) {
        // Durable means sent at or before killed_at minus 0.5 s. At 50/s with a kill 2000 ms in,
        // roughly sequence numbers 0 to 75 qualify.
        if (sent_at[s] < 0 || sent_at[s] > killed_at - kDurableNs) continue;
        ++durable;
        if (stored.count(s) == 0) missing.push_back(s);
    }
    std::printf("rate %d/s: killed after %d ms; sent %d, %d of them 0.5 s before the kill; stored %zu\n", rate,
                kill_after_ms, sent, durable, stored.size());
    // The kill comes at least 1 s into the stream, so some packet must qualify.
    EXPECT_GT(durable, 0);
    // gtest evaluates the streamed message only on failure, so front() is reached only when
    // `missing` is non-empty.
    EXPECT_TRUE(missing.empty()) << missing.size() << " packets sent more than 0.5 s before the kill are missing,"
                                 << " the first " << missing.front();
}

// Runs at 50 and 5000 packets a second, as the tests PerSecond50 and PerSecond5000.
INSTANTIATE_TEST_SUITE_P(Rates, RecordCrashTest, ::testing::Values(50, 5000),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "PerSecond" + std::to_string(info.param);
                         });

}  // namespace
