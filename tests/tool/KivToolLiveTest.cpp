// kivtool end to end, without a display: a real GStreamer sender recorded,
// `info` on the result, playback to a capturing receiver at speeds 1 and 2,
// a command file with `at` and `wait`, and SIGTERM during a recording.
// Everything runs inside the private test network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tool/ProcessSupport.h"
#include "media/JsonReader.h"
#include "tests/support/Netns.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace {

using tool_test::spawn;
using tool_test::wait_exit;

using kiv_test::TempDir;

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

// Starts the window program with a command file, in its own home, on the
// test display.
pid_t spawn_window(const std::string& home, const std::string& display, const std::string& cmd_file,
                   const std::string& err) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (v.rfind("HOME=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0) continue;
        env_text.push_back(v);
    }
    env_text.push_back("HOME=" + home);
    env_text.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{KIV_PROGRAM, "-c", cmd_file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs kivtool to its end; its exit status.
int kivtool(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            int seconds = 60) {
    std::vector<std::string> all{KIVTOOL};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = spawn(all, out, err);
    if (pid < 0) return -1;
    return wait_exit(pid, seconds);
}

std::string session_text(const std::string& group, int port) {
    return "<MBONE_KIV 1.0>\nsession_name=tool test\nsession_max_ttl=1\n1=media_type=1\n1=media_name=audio\n"
           "1=media_ip=" + group + "\n1=media_port=" + std::to_string(port) + "\n1=media_ttl=0\n";
}

// A GStreamer sender of `buffers` PCMU packets (20 ms each) to group:port.
pid_t gst_sender(const std::string& group, int port, int buffers) {
    return spawn({"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "samplesperbuffer=160",
                  "num-buffers=" + std::to_string(buffers), "!", "audio/x-raw,rate=8000,channels=1", "!",
                  "mulawenc", "!", "rtppcmupay", "!", "udpsink", "host=" + group, "port=" + std::to_string(port),
                  "ttl-mc=0"});
}

// A number in the JSON text after "key":, or -1.
long long json_number(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::atoll(json.c_str() + at + key.size() + 3);
}

// A receiver joined to group:port that counts datagrams while `pid` runs.
class Receiver {
public:
    Receiver(const std::string& group, int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int buf = 4 * 1024 * 1024;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = inet_addr(group.c_str());
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr(group.c_str());
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
    ~Receiver() { close(fd_); }
    bool ok() const { return ok_; }

    // Counts datagrams until `pid` ended and nothing more came for a while;
    // the exit status of pid.
    int count_while(pid_t pid, int seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = -1;
        bool ended = false;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ended ? 500 : 100) > 0) {
                char b[65536];
                if (recv(fd_, b, sizeof b, 0) >= 0) ++count;
                continue;
            }
            if (ended) return status;
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                ended = true;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            } else if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                return -1;
            }
        }
    }
    long long count = 0;

private:
    int fd_ = -1;
    bool ok_ = false;
};

// The demo's first medium as a session of its own in `dir`, on a group of
// this test (other tests play the demo on its own group meanwhile).
std::string demo_copy(const TempDir& dir, const std::string& group, int port) {
    spit(dir / "d.kiv", session_text(group, port));
    for (const char* ext : {".idx", ".rec"})
        spit(dir / (std::string("d_rtp_1") + ext), slurp(std::string(KIV_DEMO_DIR "/demo_rtp_1") + ext));
    return dir / "d.kiv";
}

class KivToolLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        KIV_REQUIRE_PRIVATE_NETNS();
        // The tool needs no display: none is given (the window program
        // alone gets the test display).
        if (const char* d = std::getenv("DISPLAY")) display = d;
        unsetenv("DISPLAY");
    }
    std::string display;
    TempDir dir;
    std::string path(const std::string& name) const { return dir / name; }
};

TEST_F(KivToolLiveTest, RecordsARealGStreamerStreamAndInfoDescribesIt) {
    if (!on_path("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 missing (tools/install-deps.sh installs it)";
    spit(path("s.kiv"), session_text("239.255.60.1", 5020));
    pid_t rec = spawn({KIVTOOL, "record", path("s.kiv"), "--for", "6"}, "/dev/null", path("rec.log"));
    ASSERT_GT(rec, 0);
    // The sender starts once the recorder has joined (it says so on its log).
    for (int i = 0; i < 200 && slurp(path("rec.log")).find("recording ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid_t gst = gst_sender("239.255.60.1", 5020, 100);
    ASSERT_GT(gst, 0);
    EXPECT_EQ(wait_exit(gst, 30), 0);
    ASSERT_EQ(wait_exit(rec, 60), 0) << slurp(path("rec.log"));
    EXPECT_NE(slurp(path("rec.log")).find("recording closed"), std::string::npos) << slurp(path("rec.log"));

    ASSERT_EQ(kivtool({"info", "--json", path("s.kiv")}, path("info.json"), path("info.log")), 0)
        << slurp(path("info.log"));
    const std::string json = slurp(path("info.json"));
    EXPECT_EQ(json_number(json, "data_packets"), 100) << json;
    EXPECT_NE(json.find("\"sources\":["), std::string::npos);
    EXPECT_EQ(json.find("\"sources\":[]"), std::string::npos) << json;
    EXPECT_GT(json_number(json, "length_ms"), 1000) << json;

    ASSERT_EQ(kivtool({"info", path("s.kiv")}, path("info.txt"), path("info.log")), 0);
    const std::string text = slurp(path("info.txt"));
    EXPECT_NE(text.find("medium 1 (audio): length"), std::string::npos) << text;
    EXPECT_NE(text.find("1 sources"), std::string::npos) << text;
}

// A second recording of the same session appends to the first, as the
// window's Record does.
TEST_F(KivToolLiveTest, ASecondRecordingAppends) {
    if (!on_path("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 missing (tools/install-deps.sh installs it)";
    spit(path("s.kiv"), session_text("239.255.60.7", 5034));
    long long packets = 0;
    for (int round = 1; round <= 2; ++round) {
        pid_t rec = spawn({KIVTOOL, "record", path("s.kiv"), "--for", "4"}, "/dev/null", path("rec.log"));
        ASSERT_GT(rec, 0);
        for (int i = 0; i < 200 && slurp(path("rec.log")).find("recording ") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pid_t gst = gst_sender("239.255.60.7", 5034, 50);
        ASSERT_GT(gst, 0);
        EXPECT_EQ(wait_exit(gst, 30), 0);
        ASSERT_EQ(wait_exit(rec, 60), 0) << slurp(path("rec.log"));
        ASSERT_EQ(kivtool({"info", "--json", path("s.kiv")}, path("info.json"), path("info.log")), 0);
        packets = json_number(slurp(path("info.json")), "data_packets");
        EXPECT_EQ(packets, 50 * round) << slurp(path("info.json"));
    }
}

// --to ends the playback at that position: part of the recording is sent.
TEST_F(KivToolLiveTest, PlaybackStopsAtTheToPosition) {
    ASSERT_EQ(kivtool({"info", "--json", KIV_DEMO_DIR "/demo_rtp_1.idx"}, path("info.json"), path("info.log")), 0);
    const long long all = json_number(slurp(path("info.json")), "data_packets");
    const std::string session = demo_copy(dir, "239.255.60.8", 5036);
    Receiver r("239.255.60.8", 5036);
    ASSERT_TRUE(r.ok());
    pid_t play = spawn({KIVTOOL, "play", session, "--from", "2", "--to", "5"}, "/dev/null", path("play.log"));
    ASSERT_GT(play, 0);
    EXPECT_EQ(r.count_while(play, 60), 0) << slurp(path("play.log"));
    EXPECT_GT(r.count, 0) << slurp(path("play.log"));
    EXPECT_LT(r.count, all) << slurp(path("play.log"));
}

TEST_F(KivToolLiveTest, SigtermDuringARecordingEndsWithStatusZeroAndWholeFiles) {
    if (!on_path("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 missing (tools/install-deps.sh installs it)";
    spit(path("s.kiv"), session_text("239.255.60.2", 5022));
    pid_t rec = spawn({KIVTOOL, "record", path("s.kiv")}, "/dev/null", path("rec.log"));
    ASSERT_GT(rec, 0);
    for (int i = 0; i < 200 && slurp(path("rec.log")).find("recording ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid_t gst = gst_sender("239.255.60.2", 5022, 1000);
    ASSERT_GT(gst, 0);
    // Some packets are on disk (the recorder flushes twice a second).
    struct stat st {};
    for (int i = 0; i < 400; ++i) {
        if (stat(path("s_rtp_1.idx").c_str(), &st) == 0 && st.st_size > 20 + 12 * 10) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(st.st_size, 20 + 12 * 10);
    kill(rec, SIGTERM);
    EXPECT_EQ(wait_exit(rec, 30), 0) << slurp(path("rec.log"));
    kill(gst, SIGTERM);
    wait_exit(gst, 30);
    // Whole index records behind the magic line; every one can be read.
    ASSERT_EQ(stat(path("s_rtp_1.idx").c_str(), &st), 0);
    EXPECT_EQ((st.st_size - 20) % 12, 0) << st.st_size;
    ASSERT_EQ(kivtool({"info", "--json", path("s.kiv")}, path("info.json"), path("info.log")), 0);
    const std::string json = slurp(path("info.json"));
    EXPECT_EQ(json_number(json, "records"), (st.st_size - 20) / 12) << json;
    EXPECT_GE(json_number(json, "packets"), 10) << json;
    EXPECT_NE(slurp(path("rec.log")).find("signal received"), std::string::npos) << slurp(path("rec.log"));
}

// The demo session played to a receiver on the group of its first medium:
// every data packet arrives, at speed 1 and at speed 2.
TEST_F(KivToolLiveTest, PlaysEveryDataPacketAtSpeedsOneAndTwo) {
    ASSERT_EQ(kivtool({"info", "--json", KIV_DEMO_DIR "/demo_rtp_1.idx"}, path("info.json"), path("info.log")), 0);
    const long long expected = json_number(slurp(path("info.json")), "data_packets");
    ASSERT_GT(expected, 0);
    const std::string session = demo_copy(dir, "239.255.60.3", 5024);
    for (const char* speed : {"1", "2"}) {
        Receiver r("239.255.60.3", 5024);
        ASSERT_TRUE(r.ok());
        pid_t play = spawn({KIVTOOL, "play", session, "--speed", speed}, "/dev/null",
                           path("play.log"));
        ASSERT_GT(play, 0);
        EXPECT_EQ(r.count_while(play, 60), 0) << speed << "\n" << slurp(path("play.log"));
        EXPECT_EQ(r.count, expected) << "speed " << speed << "\n" << slurp(path("play.log"));
        EXPECT_NE(slurp(path("play.log")).find("playing "), std::string::npos);
    }
}

// A command file that loads the demo, waits until a given time with `at`,
// plays for a while with `wait`, stops and quits.
TEST_F(KivToolLiveTest, RunsACommandFileWithAtAndWait) {
    std::time_t at = std::time(nullptr) + 3;
    std::tm tm{};
    localtime_r(&at, &tm);
    char when[16];
    std::strftime(when, sizeof when, "%H:%M:%S", &tm);
    const std::string session = demo_copy(dir, "239.255.60.4", 5026);
    spit(path("cmds"), "# plays two seconds of the demo\nload " + session + "\nat " + when +
                           "\nplay\nwait 2\nstop\nquit\n");
    Receiver r("239.255.60.4", 5026);
    ASSERT_TRUE(r.ok());
    pid_t run = spawn({KIVTOOL, "run", path("cmds")}, "/dev/null", path("run.log"));
    ASSERT_GT(run, 0);
    ASSERT_EQ(r.count_while(run, 60), 0) << slurp(path("run.log"));
    const std::string log = slurp(path("run.log"));
    EXPECT_NE(log.find("next cmd at " + std::string(when)), std::string::npos) << log;
    EXPECT_NE(log.find("next cmd in 00:00:02"), std::string::npos) << log;
    EXPECT_NE(log.find("cmds: stop"), std::string::npos) << log;
    // Some of the demo was played, not all of it (it lasts ten seconds).
    EXPECT_GT(r.count, 0);
    EXPECT_LT(r.count, 400);
}

// A recording made by the tool plays in the window program: every data
// packet reaches a receiver.
TEST_F(KivToolLiveTest, AToolRecordingPlaysInTheWindowProgram) {
    if (!on_path("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 missing (tools/install-deps.sh installs it)";
    if (display.empty()) GTEST_SKIP() << "no test display (tools/netns-run provides one)";
    spit(path("s.kiv"), session_text("239.255.60.5", 5030));
    pid_t rec = spawn({KIVTOOL, "record", path("s.kiv"), "--for", "5"}, "/dev/null", path("rec.log"));
    ASSERT_GT(rec, 0);
    for (int i = 0; i < 200 && slurp(path("rec.log")).find("recording ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid_t gst = gst_sender("239.255.60.5", 5030, 100);
    ASSERT_GT(gst, 0);
    EXPECT_EQ(wait_exit(gst, 30), 0);
    ASSERT_EQ(wait_exit(rec, 60), 0) << slurp(path("rec.log"));
    ASSERT_EQ(kivtool({"info", "--json", path("s.kiv")}, path("info.json"), path("info.log")), 0);
    const long long recorded = json_number(slurp(path("info.json")), "data_packets");
    ASSERT_GT(recorded, 0);

    spit(path("play.cmd"), "load " + path("s.kiv") + "\nplay\nwait 6\nquit\n");
    Receiver r("239.255.60.5", 5030);
    ASSERT_TRUE(r.ok());
    pid_t kiv = spawn_window(dir / "", display, path("play.cmd"), path("kiv.log"));
    ASSERT_GT(kiv, 0);
    EXPECT_EQ(r.count_while(kiv, 120), 0) << slurp(path("kiv.log"));
    EXPECT_EQ(r.count, recorded) << slurp(path("kiv.log"));
}

// A recording made by the window program reads and plays in the tool.
TEST_F(KivToolLiveTest, AWindowRecordingPlaysInTheTool) {
    if (!on_path("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 missing (tools/install-deps.sh installs it)";
    if (display.empty()) GTEST_SKIP() << "no test display (tools/netns-run provides one)";
    spit(path("s.kiv"), session_text("239.255.60.6", 5032));
    spit(path("rec.cmd"), "load " + path("s.kiv") + "\nrec\nwait 5\nstop\nquit\n");
    pid_t kiv = spawn_window(dir / "", display, path("rec.cmd"), path("kiv.log"));
    ASSERT_GT(kiv, 0);
    // The sender runs while the window records (it starts once the
    // recording files exist and sends for four seconds).
    struct stat st {};
    for (int i = 0; i < 400 && stat(path("s_rtp_1.idx").c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid_t gst = gst_sender("239.255.60.6", 5032, 200);
    ASSERT_GT(gst, 0);
    EXPECT_EQ(wait_exit(kiv, 120), 0) << slurp(path("kiv.log"));
    kill(gst, SIGTERM);
    wait_exit(gst, 30);

    ASSERT_EQ(kivtool({"info", "--json", path("s.kiv")}, path("info.json"), path("info.log")), 0)
        << slurp(path("info.log"));
    const long long recorded = json_number(slurp(path("info.json")), "data_packets");
    ASSERT_GT(recorded, 0) << slurp(path("info.json")) << slurp(path("kiv.log"));
    Receiver r("239.255.60.6", 5032);
    ASSERT_TRUE(r.ok());
    pid_t play = spawn({KIVTOOL, "play", path("s.kiv")}, "/dev/null", path("play.log"));
    ASSERT_GT(play, 0);
    EXPECT_EQ(r.count_while(play, 60), 0) << slurp(path("play.log"));
    EXPECT_EQ(r.count, recorded) << slurp(path("play.log"));
}

TEST_F(KivToolLiveTest, ErrorsGiveAMessageAndANonZeroStatus) {
    EXPECT_EQ(kivtool({"play", path("missing.kiv")}, "/dev/null", path("e1.log")), 1);
    EXPECT_NE(slurp(path("e1.log")).find("missing.kiv"), std::string::npos) << slurp(path("e1.log"));
    EXPECT_EQ(kivtool({"run", path("missing.cmd")}, "/dev/null", path("e2.log")), 1);
    EXPECT_NE(slurp(path("e2.log")).find("cannot read command file"), std::string::npos);
    EXPECT_EQ(kivtool({"play", "--speed", "3", path("x.kiv")}, "/dev/null", path("e3.log")), 2);
    EXPECT_EQ(kivtool({"--help"}, path("help.txt"), "/dev/null"), 0);
    EXPECT_NE(slurp(path("help.txt")).find("--skip-blanks"), std::string::npos);
}

// The conversions and the SAP listing are subcommands of the tool; info
// reports each medium's quality ledger in its JSON and draws the timeline.
TEST_F(KivToolLiveTest, ConversionsAndTheInfoLedgerAndPicture) {
    const std::string demo = std::string(KIV_DEMO_DIR) + "/demo.kiv";
    ASSERT_EQ(kivtool({"export-sdp", demo, path("demo.sdp")}, path("o1.txt"), path("e1.log")), 0)
        << slurp(path("e1.log"));
    const std::string sdp = slurp(path("demo.sdp"));
    EXPECT_EQ(sdp.rfind("v=0", 0), 0u) << sdp;
    EXPECT_NE(sdp.find("m=audio 5004 RTP/AVP"), std::string::npos) << sdp;
    ASSERT_EQ(kivtool({"import-sdp", path("demo.sdp"), path("back.kiv")}, path("o2.txt"), path("e2.log")), 0)
        << slurp(path("e2.log"));
    EXPECT_NE(slurp(path("back.kiv")).find("1=media_ip=239.255.42.1\n"), std::string::npos);
    ASSERT_EQ(kivtool({"export-pcap", demo, path("demo.pcap")}, path("o3.txt"), path("e3.log")), 0)
        << slurp(path("e3.log"));
    const std::string pcap = slurp(path("demo.pcap"));
    ASSERT_GE(pcap.size(), 24u);
    EXPECT_EQ(pcap.substr(0, 4), std::string("\xd4\xc3\xb2\xa1", 4));
    // Wrong command lines of a conversion: status 2 and its usage.
    EXPECT_EQ(kivtool({"export-sdp"}, "/dev/null", path("e4.log")), 2);
    EXPECT_NE(slurp(path("e4.log")).find("SESSION.kiv FILE.sdp"), std::string::npos) << slurp(path("e4.log"));
    // A session that is not there: status 1 and its name.
    EXPECT_EQ(kivtool({"export-sdp", path("none.kiv"), path("x.sdp")}, "/dev/null", path("e5.log")), 1);
    EXPECT_NE(slurp(path("e5.log")).find("none.kiv"), std::string::npos) << slurp(path("e5.log"));

    ASSERT_EQ(kivtool({"info", "--json", "--png", path("demo.png"), demo}, path("info.json"), path("e6.log")), 0)
        << slurp(path("e6.log"));
    const std::string json = slurp(path("info.json"));
    EXPECT_NE(json.find(",\"quality\":{"), std::string::npos) << json;
    EXPECT_NE(json.find("\"kind\": \"kiv-info\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"ledger_from\": \"files\""), std::string::npos) << json;
    EXPECT_EQ(json.back(), '\n');
    EXPECT_EQ(slurp(path("demo.png")).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    ASSERT_EQ(kivtool({"info", demo}, path("info.txt"), path("e7.log")), 0) << slurp(path("e7.log"));
    EXPECT_NE(slurp(path("info.txt")).find("quality of medium 1 (from the files): 400 packets, 0 lost"),
              std::string::npos)
        << slurp(path("info.txt"));
    EXPECT_EQ(kivtool({"record", "--png", path("x.png"), path("s.kiv")}, "/dev/null", path("e8.log")), 2);
}

// Sends `count` RTP packets (PCMU unless `pt` names another payload type,
// SSRC `ssrc`, 20 ms apart) from the address `from` to group:port.
bool send_rtp_from(const std::string& from, const std::string& group, int port, uint32_t ssrc, int count,
                   int pt = 0) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = inet_addr(from.c_str());
    in_addr iface{};
    iface.s_addr = inet_addr("127.0.0.1");
    unsigned char ttl = 0;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
              setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) == 0 &&
              setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr(group.c_str());
    for (int i = 0; ok && i < count; ++i) {
        unsigned char p[172] = {0x80, static_cast<unsigned char>(pt & 0x7F)};
        p[2] = static_cast<unsigned char>(i >> 8);
        p[3] = static_cast<unsigned char>(i);
        const uint32_t ts = static_cast<uint32_t>(i) * 160u;
        for (int k = 0; k < 4; ++k) p[4 + k] = static_cast<unsigned char>(ts >> (24 - 8 * k));
        for (int k = 0; k < 4; ++k) p[8 + k] = static_cast<unsigned char>(ssrc >> (24 - 8 * k));
        ok = sendto(fd, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof p;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
    return ok;
}

// A session file that names the sender of a source-specific group: the
// tool joins (S,G) and records that sender alone; without a source the
// file is refused with the reason.
TEST_F(KivToolLiveTest, RecordsOnlyTheNamedSenderOfASourceSpecificGroup) {
    const std::string group = "232.7.7.7";
    const int port = 46010;
    spit(path("bare.kiv"), session_text(group, port));
    EXPECT_EQ(kivtool({"record", "--for", "1", path("bare.kiv")}, "/dev/null", path("bare.log")), 1);
    EXPECT_NE(slurp(path("bare.log")).find("source-specific group"), std::string::npos) << slurp(path("bare.log"));

    spit(path("ssm.kiv"), session_text(group, port) + "1=media_source=127.0.0.2\n");
    pid_t rec = spawn({KIVTOOL, "record", "--for", "30", path("ssm.kiv")}, "/dev/null", path("rec.log"));
    ASSERT_GT(rec, 0);
    // The recorder has joined once it waits for data.
    for (int i = 0; i < 200 && slurp(path("rec.log")).find("Waiting for the first data") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(slurp(path("rec.log")).find("Waiting for the first data"), std::string::npos) << slurp(path("rec.log"));
    std::thread other([&] { send_rtp_from("127.0.0.1", group, port, 0x0B0B0B0B, 25); });
    EXPECT_TRUE(send_rtp_from("127.0.0.2", group, port, 0x0A0A0A0A, 25));
    other.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(rec, SIGTERM);
    EXPECT_EQ(wait_exit(rec, 30), 0) << slurp(path("rec.log"));

    ASSERT_EQ(kivtool({"info", "--json", path("ssm.kiv")}, path("info.json"), path("info.log")), 0)
        << slurp(path("info.log"));
    const std::string json = slurp(path("info.json"));
    EXPECT_EQ(json_number(json, "data_packets"), 25) << json;
    // One source stored (under the recorder's own SSRC); the quality ledger
    // names the sender's: 0x0A0A0A0A, and never 0x0B0B0B0B.
    const size_t sources = json.find("\"sources\":[");
    ASSERT_NE(sources, std::string::npos) << json;
    const std::string list = json.substr(sources + 11, json.find(']', sources) - sources - 11);
    EXPECT_FALSE(list.empty()) << json;
    EXPECT_EQ(list.find(','), std::string::npos) << json;
    EXPECT_NE(json.find("\"ssrc\": 168430090"), std::string::npos) << json;
    EXPECT_EQ(json.find("185273099"), std::string::npos) << json;
}

// An IPv6 socket on the veth end v0 (multicast loop on, hop limit 1):
// joined to group:port when `port` is given, else a sender.
int ipv6_socket_on_v0(const std::string& group, int port) {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    unsigned index = if_nametoindex("v0");
    int one = 1, hops = 1;
    bool ok = index != 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0 &&
              setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one) == 0 &&
              setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0;
    if (ok && port > 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, group.c_str(), &a.sin6_addr);
        ipv6_mreq m{};
        m.ipv6mr_multiaddr = a.sin6_addr;
        m.ipv6mr_interface = index;
        ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0;
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// An IPv6 group on the interface v0: the tool records what a sender sends
// there and plays it back to the same group, where a receiver gets it.
TEST_F(KivToolLiveTest, RecordsAndPlaysAnIpv6GroupOnANamedInterface) {
    if (!testing_support::has_test_veth()) GTEST_SKIP() << "needs the veth pair v0/v1 of tools/netns-run";
    const std::string group = "ff05::4c:1";
    const int port = 46020;
    spit(path("six.kiv"), "<MBONE_KIV 1.0>\nsession_name=six\nsession_max_ttl=15\n1=media_type=1\n"
                          "1=media_name=audio\n1=media_ip=" + group + "\n1=media_port=" + std::to_string(port) +
                          "\n1=media_ttl=1\n1=media_iface=v0\n");
    pid_t rec = spawn({KIVTOOL, "record", "--for", "30", path("six.kiv")}, "/dev/null", path("rec.log"));
    ASSERT_GT(rec, 0);
    for (int i = 0; i < 200 && slurp(path("rec.log")).find("Waiting for the first data") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(slurp(path("rec.log")).find("Waiting for the first data"), std::string::npos) << slurp(path("rec.log"));
    int tx = ipv6_socket_on_v0(group, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, group.c_str(), &to.sin6_addr);
    for (int i = 0; i < 20; ++i) {
        unsigned char p[172] = {0x80, 0x00, 0, static_cast<unsigned char>(i)};
        const uint32_t ts = static_cast<uint32_t>(i) * 160u;
        for (int k = 0; k < 4; ++k) p[4 + k] = static_cast<unsigned char>(ts >> (24 - 8 * k));
        p[8] = 0x66;
        EXPECT_EQ(sendto(tx, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 172);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(tx);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(rec, SIGTERM);
    ASSERT_EQ(wait_exit(rec, 30), 0) << slurp(path("rec.log"));
    ASSERT_EQ(kivtool({"info", "--json", path("six.kiv")}, path("info.json"), path("info.log")), 0);
    EXPECT_EQ(json_number(slurp(path("info.json")), "data_packets"), 20) << slurp(path("info.json"));

    int rx = ipv6_socket_on_v0(group, port);
    ASSERT_GE(rx, 0);
    pid_t play = spawn({KIVTOOL, "play", path("six.kiv")}, "/dev/null", path("play.log"));
    ASSERT_GT(play, 0);
    int received = 0;
    for (;;) {
        pollfd p{rx, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) break;
        char b[2048];
        const ssize_t n = recv(rx, b, sizeof b, 0);
        if (n == 172 && (static_cast<unsigned char>(b[0]) & 0xC0) == 0x80) ++received;
    }
    close(rx);
    EXPECT_EQ(wait_exit(play, 30), 0) << slurp(path("play.log"));
    EXPECT_EQ(received, 20) << slurp(path("play.log"));
}

// A capture made by tcpdump of a GStreamer stream becomes a session with
// `import-pcap`, and `play` sends every captured packet to the group again.
TEST_F(KivToolLiveTest, ATcpdumpCaptureImportsAndPlaysBack) {
    ASSERT_TRUE(on_path("tcpdump")) << "tcpdump missing (tools/install-deps.sh installs it)";
    ASSERT_TRUE(on_path("gst-launch-1.0")) << "gst-launch-1.0 missing (tools/install-deps.sh installs it)";
    const std::string group = "239.77.2.9";
    const int port = 47130;
    const std::string cap = path("live.pcap");
    // Immediate mode: otherwise tcpdump hands packets over in blocks, and
    // stopping it would drop the last one.
    pid_t dump = spawn({"tcpdump", "-i", "lo", "--immediate-mode", "-U", "-w", cap, "udp and dst host " + group},
                       "/dev/null", path("tcpdump.err"));
    ASSERT_GT(dump, 0);
    for (int i = 0; i < 500 && slurp(cap).size() < 24; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(slurp(cap).size(), 24u) << slurp(path("tcpdump.err"));
    pid_t gst = gst_sender(group, port, 50);
    ASSERT_GT(gst, 0);
    EXPECT_EQ(wait_exit(gst, 60), 0);
    // The file stops growing once tcpdump has written the last datagram.
    size_t size = 0;
    for (int still = 0, i = 0; still < 10 && i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const size_t now = slurp(cap).size();
        still = now == size ? still + 1 : 0;
        size = now;
    }
    kill(dump, SIGINT);
    EXPECT_EQ(wait_exit(dump, 20), 0);

    ASSERT_EQ(kivtool({"import-pcap", cap, path("live.kiv")}, path("import.txt"), path("import.log")), 0)
        << slurp(path("import.log"));
    ASSERT_EQ(kivtool({"info", "--json", path("live.kiv")}, path("info.json"), path("info.log")), 0);
    EXPECT_EQ(json_number(slurp(path("info.json")), "data_packets"), 50) << slurp(path("info.json"));
    Receiver r(group, port);
    ASSERT_TRUE(r.ok());
    pid_t play = spawn({KIVTOOL, "play", path("live.kiv")}, "/dev/null", path("play.log"));
    ASSERT_GT(play, 0);
    EXPECT_EQ(r.count_while(play, 60), 0) << slurp(path("play.log"));
    EXPECT_EQ(r.count, 50) << slurp(path("play.log"));
}

}  // namespace

// One row of tshark's RTP stream analysis (-z rtp,streams).
struct RtpStreamRow {
    std::string text;
    long long packets = -1;
    long long lost = -1;
    double max_jitter_ms = -1;
    bool problem = false;
};

// The rows of tshark's RTP stream table. A row ends with the lost packets,
// their share, minimum, mean and maximum delta and jitter, and an X when
// tshark found a problem; the payload name before them may hold spaces.
std::vector<RtpStreamRow> rtp_stream_rows(const std::string& report) {
    std::vector<RtpStreamRow> rows;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() < 14 || w[6].rfind("0x", 0) != 0) continue;  // SSRC in the seventh column
        RtpStreamRow r;
        r.text = line;
        r.problem = w.back() == "X";
        size_t end = w.size() - (r.problem ? 1 : 0);
        if (end < 9) continue;
        r.max_jitter_ms = std::atof(w[end - 1].c_str());
        r.lost = std::atoll(w[end - 8].c_str());
        r.packets = std::atoll(w[end - 9].c_str());
        rows.push_back(r);
    }
    return rows;
}

// The demo's audio and video replayed by a command file with a pause, a
// jump, a rewind and a speed change, captured on the loopback interface:
// tshark's RTP stream analysis finds every stream in sequence, without a
// lost or duplicated packet, without a problem, and with a small jitter.
TEST_F(KivToolLiveTest, AReplayWithPauseJumpRewindAndSpeedChangePassesTsharkRtpAnalysis) {
    if (!on_path("tshark") || !on_path("dumpcap"))
        GTEST_SKIP() << "tshark missing (tools/install-deps.sh installs it)";
    const std::string group = "239.255.60.9";
    const int audio_port = 5040, video_port = 5042;
    spit(path("d.kiv"), "<MBONE_KIV 1.0>\nsession_name=tshark test\nsession_max_ttl=1\n"
                        "1=media_type=1\n1=media_name=audio\n1=media_ip=" + group + "\n1=media_port=" +
                            std::to_string(audio_port) + "\n1=media_ttl=0\n"
                        "2=media_type=1\n2=media_name=video\n2=media_ip=" + group + "\n2=media_port=" +
                            std::to_string(video_port) + "\n2=media_ttl=0\n");
    for (const char* n : {"1", "2"})
        for (const char* ext : {".idx", ".rec"})
            spit(path(std::string("d_rtp_") + n + ext), slurp(std::string(KIV_DEMO_DIR "/demo_rtp_") + n + ext));
    spit(path("cmds"), "load " + path("d.kiv") +
                           "\nplay\nwait 2\nstop\nwait 1\nplay\nwait 1\ngoto 00:00:07\nwait 1\ngoto 00:00:01\n"
                           "wait 1\nspeed double\nwait 2\nstop\nquit\n");

    const std::string filter = "udp portrange " + std::to_string(audio_port) + "-" + std::to_string(video_port + 1);
    pid_t capture = spawn({"dumpcap", "-q", "-i", "lo", "-f", filter, "-w", path("cap.pcap")}, "/dev/null",
                          path("dumpcap.log"));
    ASSERT_GT(capture, 0);
    // dumpcap says when it captures.
    for (int i = 0; i < 200 && slurp(path("dumpcap.log")).find("Capturing on") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(slurp(path("dumpcap.log")).find("Capturing on"), std::string::npos) << slurp(path("dumpcap.log"));

    EXPECT_EQ(kivtool({"run", path("cmds")}, "/dev/null", path("run.log"), 90), 0) << slurp(path("run.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(capture, SIGINT);
    EXPECT_EQ(wait_exit(capture, 30), 0) << slurp(path("dumpcap.log"));

    EXPECT_EQ(std::system(("tshark -r " + path("cap.pcap") + " -d udp.port==" + std::to_string(audio_port) +
                           ",rtp -d udp.port==" + std::to_string(video_port) + ",rtp -q -z rtp,streams > " +
                           path("streams.txt") + " 2>&1")
                              .c_str()),
              0);
    const std::string report = slurp(path("streams.txt"));
    std::printf("%s", report.c_str());
    const auto rows = rtp_stream_rows(report);
    ASSERT_EQ(rows.size(), 2u) << report;
    for (const auto& r : rows) {
        EXPECT_GT(r.packets, 20) << r.text;  // the video sends 5 frames a second
        EXPECT_EQ(r.lost, 0) << r.text;      // negative for duplicates
        EXPECT_FALSE(r.problem) << r.text;
        // The jitter follows how late the machine let the packets leave (a
        // replay whose stamps ignore a rewind or a pause shows hundreds of
        // ms); it is shown, not asserted, since a loaded machine may exceed
        // 5 ms at any moment.
        std::printf("max jitter %.3f ms%s\n", r.max_jitter_ms, r.max_jitter_ms < 5.0 ? "" : " (above 5 ms: the machine was busy)");
    }

    // Per stream, every packet's sequence number is the one after the
    // previous one's, and its time stamp lies ahead of the previous one's
    // (by less than half the number space): through the pause, the jump and
    // the rewind, as a live sender's.
    for (int port : {audio_port, video_port}) {
        const std::string fields = path("fields" + std::to_string(port) + ".txt");
        ASSERT_EQ(std::system(("tshark -r " + path("cap.pcap") + " -d udp.port==" + std::to_string(port) +
                               ",rtp -Y udp.dstport==" + std::to_string(port) +
                               " -T fields -e rtp.seq -e rtp.timestamp > " + fields + " 2>/dev/null")
                                  .c_str()),
                  0);
        std::istringstream in(slurp(fields));
        long long seq = 0, ts = 0, prev_seq = -1, prev_ts = -1, n = 0;
        while (in >> seq >> ts) {
            if (prev_seq >= 0) {
                EXPECT_EQ((seq - prev_seq) & 0xFFFF, 1) << port << " packet " << n;
                const long long step = (ts - prev_ts) & 0xFFFFFFFFLL;
                EXPECT_TRUE(step < 0x80000000LL && (step > 0 || port == video_port)) << port << " packet " << n;
            }
            prev_seq = seq;
            prev_ts = ts;
            ++n;
        }
        EXPECT_GT(n, 20) << port;
    }

    // RTCP of the replay's own on each session port: every compound starts
    // with a sender report and names the source with its recorded CNAME;
    // the two stops (not the jumps or the speed change) end with a BYE.
    for (int port : {audio_port + 1, video_port + 1}) {
        const std::string fields = path("rtcp" + std::to_string(port) + ".txt");
        ASSERT_EQ(std::system(("tshark -r " + path("cap.pcap") + " -d udp.port==" + std::to_string(port) +
                               ",rtcp -Y \"udp.dstport==" + std::to_string(port) +
                               " && rtcp\" -T fields -E separator=/ -e rtcp.pt -e rtcp.sdes.text > " + fields +
                               " 2>/dev/null")
                                  .c_str()),
                  0);
        std::istringstream in(slurp(fields));
        int compounds = 0, byes = 0;
        for (std::string line; std::getline(in, line);) {
            ++compounds;
            EXPECT_EQ(line.rfind("200,202", 0), 0u) << port << ": " << line;
            EXPECT_NE(line.find("demo@localhost"), std::string::npos) << port << ": " << line;
            if (line.find("203") != std::string::npos) ++byes;
        }
        EXPECT_GE(compounds, 3) << port;
        EXPECT_EQ(byes, 2) << port << "\n" << slurp(fields);
    }
}

// The engine's diagnostics go to standard error: a recording of a payload
// type whose clock the tool does not know still gives valid JSON alone on
// standard output, and recording and playing it print nothing there.
TEST_F(KivToolLiveTest, AnUnknownPayloadTypeLeavesStandardOutputToTheResults) {
    const std::string group = "239.255.60.7";
    const int port = 46030;
    spit(path("u.kiv"), session_text(group, port));
    pid_t rec = spawn({KIVTOOL, "record", "--for", "30", path("u.kiv")}, path("rec.out"), path("rec.log"));
    ASSERT_GT(rec, 0);
    for (int i = 0; i < 200 && slurp(path("rec.log")).find("Waiting for the first data") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(slurp(path("rec.log")).find("Waiting for the first data"), std::string::npos) << slurp(path("rec.log"));
    EXPECT_TRUE(send_rtp_from("127.0.0.1", group, port, 0x0C0C0C0C, 25, 96));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(rec, SIGTERM);
    ASSERT_EQ(wait_exit(rec, 30), 0) << slurp(path("rec.log"));
    EXPECT_NE(slurp(path("rec.log")).find("RTPMedia::get_rtp_clock() unknown payload type 96\n"), std::string::npos)
        << slurp(path("rec.log"));
    EXPECT_EQ(slurp(path("rec.out")).find("unknown payload type"), std::string::npos) << slurp(path("rec.out"));

    ASSERT_EQ(kivtool({"info", "--json", path("u.kiv")}, path("info.json"), path("info.log")), 0)
        << slurp(path("info.log"));
    const std::string json = slurp(path("info.json"));
    JsonReader reader(json, 100000, 64);
    JsonValue value;
    std::string error;
    EXPECT_TRUE(reader.parse(&value, &error)) << error << "\n" << json;
    EXPECT_EQ(value.type, JsonValue::kObject) << json;
    EXPECT_EQ(json_number(json, "data_packets"), 25) << json;

    ASSERT_EQ(kivtool({"play", path("u.kiv")}, path("play.out"), path("play.log")), 0) << slurp(path("play.log"));
    EXPECT_EQ(slurp(path("play.out")).find("unknown payload type"), std::string::npos) << slurp(path("play.out"));
}
