// The live SAP listener: sockets joined to the announcement groups in the
// test namespace, fed by hand-made datagrams and by ffmpeg's SAP muxer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "formats/SapAnnouncer.h"
#include "formats/SapListener.h"
#include "formats/SapPacket.h"
#include "formats/ToolCommands.h"
#include "tests/formats/FormatsTestSupport.h"
#include "tests/support/Netns.h"

using namespace formats_test;

namespace {

// The version goes into the o= line so that a resent announcement can carry an updated session.
// The group goes into c= with a TTL of 1.
std::string sdp(const std::string& name, const std::string& version, const std::string& group) {
    return "v=0\r\no=- 42 " + version + " IN IP4 10.0.0.7\r\ns=" + name + "\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\nc=IN IP4 " +
           group + "/1\r\n";
}

// Sends datagrams to a group on loopback.
class Sender {
public:
    // Multicast output goes out through the loopback interface, so the datagrams reach listeners
    // on lo inside the test namespace.
    Sender() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        in_addr lo{};
        lo.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    }
    ~Sender() { close(fd_); }
    // The return values of inet_pton and sendto are not checked. A bad group string only means
    // that nothing arrives and the wait times out.
    void send(const std::string& group, uint16_t port, const std::string& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, group.c_str(), &a.sin_addr);
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

private:
    int fd_ = -1;
};

// Receives on every socket of the listener until `done` holds or the
// time is up (now_ms given by the caller's clock).
template <class Pred>
bool receive_until(SapListener& l, Pred done, uint32_t now, int timeout_ms = 20000) {
    // The deadline runs on the real steady clock. `now` is separate: it is the time handed to
    // receive() as when each datagram was heard, and it never advances here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::vector<pollfd> p;
        // The poll set is rebuilt from fds() on every pass. The 100 ms poll timeout makes sure the
        // deadline and `done` are checked again at least that often.
        for (int fd : l.fds()) p.push_back(pollfd{fd, POLLIN, 0});
        poll(p.data(), p.size(), 100);
        for (const pollfd& q : p)
            if (q.revents & POLLIN) l.receive(q.fd, now);
    }
    return true;
}

// This returns the first entry whose first medium is on the given group. Entries without media are
// passed over, and nullptr means the group is not listed.
const SapDirectory::Entry* find(const SapListener& l, const std::string& group) {
    for (const SapDirectory::Entry* e : l.directory().entries())
        if (!e->session.media.empty() && e->session.media[0].group == group) return e;
    return nullptr;
}

TEST(SapListener, StandardGroupsAreTheWellKnownOnes) {
    std::vector<std::string> groups;
    for (const SapListener::Endpoint& e : SapListener::standard_endpoints())
        groups.push_back(e.group + ":" + std::to_string(e.port));
    EXPECT_EQ(groups, (std::vector<std::string>{"224.2.127.254:9875", "239.255.255.255:9875", "239.195.255.255:9875"}));
}

TEST(SapListener, RefusesAddressesThatAreNoGroups) {
    SapListener l;
    // Both endpoints are refused and both land in problems(). The returned message names the last
    // one, and with no usable socket the listener stays closed.
    EXPECT_EQ(l.open({{"10.0.0.1", 9875}, {"nonsense", 9875}}), "cannot listen on nonsense:9875: not an IPv4 multicast group");
    EXPECT_FALSE(l.is_open());
    EXPECT_EQ(l.problems().size(), 2u);
    // An empty endpoint list gets its own message.
    EXPECT_EQ(l.open({}), "no group to listen on");
}

// Announcements add and update, deletions remove, unreadable datagrams
// are counted with their reason, silence makes a session expire; each
// change counts up the generation.
TEST(SapListener, ListsUpdatesDeletesAndExpires) {
    KIV_REQUIRE_PRIVATE_NETNS();
    // 60000 is the silence after which expire() drops an entry, as the call at t0 + 60001 shows.
    SapListener l(60000);
    ASSERT_EQ(l.open({{"239.77.6.10", 47160}, {"239.77.6.11", 47161}}), "");
    // One socket is opened per endpoint.
    ASSERT_EQ(l.fds().size(), 2u);
    Sender out;
    const uint32_t t0 = 1000;
    out.send("239.77.6.10", 47160, SapPacket::build(false, 1, "10.0.0.7", sdp("first", "1", "239.77.6.20")));
    // Every receive in this test passes t0, so every entry is last seen at 1000.
    ASSERT_TRUE(receive_until(l, [&] { return l.directory().size() == 1; }, t0));
    const uint64_t g1 = l.generation();
    EXPECT_GE(g1, 1u);
    // The second group is heard as well; an update replaces.
    out.send("239.77.6.11", 47161, SapPacket::build(false, 2, "10.0.0.8", sdp("second", "1", "239.77.6.21")));
    // Same hash and origin with o= version 2 replaces the first session rather than adding a
    // third.
    out.send("239.77.6.10", 47160, SapPacket::build(false, 1, "10.0.0.7", sdp("first again", "2", "239.77.6.20")));
    ASSERT_TRUE(receive_until(
        l, [&] { return l.directory().size() == 2 && find(l, "239.77.6.20")->session.session_version == "2"; }, t0));
    EXPECT_EQ(find(l, "239.77.6.20")->session.name, "first again");
    EXPECT_GT(l.generation(), g1);
    // Garbage: counted, named, nothing listed.
    out.send("239.77.6.10", 47160, std::string("\x00\x00", 2));
    ASSERT_TRUE(receive_until(l, [&] { return l.rejected() == 1; }, t0));
    ASSERT_FALSE(l.problems().empty());
    // Each problem begins with the sender's address, here loopback.
    EXPECT_EQ(l.problems().back().rfind("from 127.0.0.1: ", 0), 0u) << l.problems().back();
    EXPECT_EQ(l.directory().size(), 2u);
    // A deletion removes its session.
    out.send("239.77.6.11", 47161, SapPacket::build(true, 2, "10.0.0.8", sdp("second", "1", "239.77.6.21")));
    ASSERT_TRUE(receive_until(l, [&] { return l.directory().size() == 1; }, t0));
    EXPECT_EQ(find(l, "239.77.6.21"), nullptr);
    // Long after the last announcement the first session expires.
    const uint64_t g2 = l.generation();
    // The remaining session was last seen at t0, and t0 + 60001 is past the 60000 timeout.
    EXPECT_EQ(l.expire(t0 + 60001), 1u);
    EXPECT_EQ(l.directory().size(), 0u);
    out.send("239.77.6.10", 47160, std::string("\x00\x00", 2));
    // A rejected datagram after the expiry leaves the generation where it was.
    ASSERT_TRUE(receive_until(l, [&] { return l.rejected() == 2; }, t0 + 60001));
    EXPECT_EQ(l.generation(), g2);  // nothing listed changed
    // received() counts every datagram, rejected ones included: three announcements, two garbage
    // datagrams and one deletion make six.
    EXPECT_EQ(l.received(), 6u);
}

// ffmpeg announces on the standard global group; the listener lists the
// session while the stream runs and drops it at ffmpeg's deletion.
TEST(SapListener, ListsWhatFfmpegAnnouncesOnTheStandardGroup) {
    KIV_REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(on_path("ffmpeg")) << "ffmpeg missing (tools/install-deps.sh installs it)";
    SapListener l;
    // Without arguments, open() listens on the three standard endpoints.
    ASSERT_EQ(l.open(), "");
    EXPECT_EQ(l.fds().size(), 3u);
    TempDir dir;
    pid_t ff = spawn({"ffmpeg", "-nostdin", "-hide_banner", "-re", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=8000", "-t", "3", "-c:a", "pcm_mulaw", "-f", "sap",
                      "sap://239.77.6.30:47170?ttl=1"},
                     "/dev/null", dir / "ffmpeg.err");
    ASSERT_GT(ff, 0);
    // Here the listener's own clock supplies the time of each datagram.
    const bool listed = receive_until(l, [&] { return find(l, "239.77.6.30") != nullptr; }, SapListener::now_ms());
    ASSERT_TRUE(listed) << slurp(dir / "ffmpeg.err");
    const SapDirectory::Entry* e = find(l, "239.77.6.30");
    EXPECT_EQ(e->session.media[0].port, 47170);
    EXPECT_EQ(e->session.media[0].formats, std::vector<int>{0});
    // At the end of its stream ffmpeg sends a deletion, which removes the entry.
    EXPECT_TRUE(receive_until(l, [&] { return find(l, "239.77.6.30") == nullptr; }, SapListener::now_ms()))
        << "no deletion came";
    EXPECT_EQ(wait_child(ff, 20000), 0) << slurp(dir / "ffmpeg.err");
}

// Without media the global group is chosen. With every medium in 239/8 the session gets
// 239.255.255.255. Adding one medium in 224.2 brings it back to 224.2.127.254.
TEST(SapAnnouncer, AnnouncesOnTheGroupOfTheSessionsScope) {
    SessionDescription s;
    EXPECT_EQ(SapAnnouncer::group_for(s), "224.2.127.254");
    MediaDescription m;
    m.group = "239.1.2.3";
    s.media = {m};
    EXPECT_EQ(SapAnnouncer::group_for(s), "239.255.255.255");
    m.group = "224.2.1.1";
    s.media.push_back(m);
    EXPECT_EQ(SapAnnouncer::group_for(s), "224.2.127.254");
    SapAnnouncer a;
    // A non-multicast target is refused before anything is sent, and the announcer stays inactive.
    EXPECT_EQ(a.start("v=0\r\n", "10.0.0.1", 9875, 1), "10.0.0.1 is not an IPv4 multicast group");
    EXPECT_FALSE(a.active());
}

// What the announcer sends, the listener lists; its stop deletes it.
TEST(SapAnnouncer, ListenersSeeTheSessionComeAndGo) {
    KIV_REQUIRE_PRIVATE_NETNS();
    SapListener l;
    ASSERT_EQ(l.open({{"239.77.6.50", 47190}}), "");
    SapAnnouncer a;
    // start() already sends one announcement, since the listener lists the session before
    // announce() is called.
    ASSERT_EQ(a.start(sdp("replayed", "1", "239.77.6.51"), "239.77.6.50", 47190, 1), "");
    EXPECT_TRUE(a.active());
    ASSERT_TRUE(receive_until(l, [&] { return find(l, "239.77.6.51") != nullptr; }, 0));
    EXPECT_EQ(find(l, "239.77.6.51")->session.name, "replayed");
    // The origin is taken from the datagram's sender on loopback.
    EXPECT_EQ(find(l, "239.77.6.51")->origin, "127.0.0.1");
    EXPECT_TRUE(a.announce());
    // The explicit announce() makes it the second datagram received, which refreshes the entry
    // rather than adding one.
    ASSERT_TRUE(receive_until(l, [&] { return l.received() == 2; }, 0));
    EXPECT_EQ(l.directory().size(), 1u);
    a.stop();
    EXPECT_FALSE(a.active());
    // Three datagrams in all: the one from start(), the one from announce(), and the deletion sent
    // by stop().
    EXPECT_EQ(a.sent(), 3u);
    ASSERT_TRUE(receive_until(l, [&] { return l.directory().size() == 0; }, 0));
}

// The command-line listing, as JSON, of what was announced while it listened.
TEST(SapListener, ToolListsTheAnnouncedSessions) {
    KIV_REQUIRE_PRIVATE_NETNS();
    std::atomic<bool> stop{false};
    // The announcer thread resends the same packet every 100 ms until cmd_sap has returned, so
    // something arrives within the listening period.
    std::thread announcer([&] {
        Sender out;
        const std::string p = SapPacket::build(false, 9, "10.0.0.9", sdp("Tool \"test\"", "4", "239.77.6.41"));
        while (!stop) {
            out.send("239.77.6.40", 47180, p);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::ostringstream out, err;
    // cmd_sap blocks for the whole --for period and then prints what it has listed as JSON.
    const int status = tool_commands::cmd_sap({"--json", "--for", "2", "--group", "239.77.6.40:47180"}, out, err);
    stop = true;
    announcer.join();
    EXPECT_EQ(status, 0) << err.str();
    EXPECT_EQ(err.str(), "");
    // The quotes in the session name must come out escaped in the JSON.
    EXPECT_NE(out.str().find("\"name\": \"Tool \\\"test\\\"\", "), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\"origin\": \"10.0.0.9\", \"hash\": 9, "), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\"group\": \"239.77.6.41\""), std::string::npos) << out.str();
    EXPECT_EQ(out.str().front(), '[');

    std::ostringstream none, none_err;
    // With --for 0 nothing is heard, and the plain-text listing says so with status 0.
    EXPECT_EQ(tool_commands::cmd_sap({"--for", "0", "--group", "239.77.6.42:47181"}, none, none_err), 0);
    EXPECT_EQ(none.str(), "No sessions announced.\n");
    std::ostringstream bad, bad_err;
    // A non-multicast group produces a warning for the endpoint, then the listener's error, then
    // status 1.
    EXPECT_EQ(tool_commands::cmd_sap({"--for", "0", "--group", "10.1.1.1:47181"}, bad, bad_err), 1);
    EXPECT_EQ(bad_err.str(),
              "warning: 10.1.1.1:47181: not an IPv4 multicast group\nerror: cannot listen on 10.1.1.1:47181: not an "
              "IPv4 multicast group\n");
}

}  // namespace
