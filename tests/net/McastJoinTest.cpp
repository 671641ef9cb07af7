// Source-specific joins, IPv6 groups and the interface to join and send
// on, with real sockets in the private test namespace: loopback with a
// second address 127.0.0.2, and the veth pair v0/v1 (fd00::1 on v0) over
// which IPv6 multicast is delivered.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "net/MCSocket.h"
#include "tests/support/EventLoop.h"

using testing_support::pump_ready;
using testing_support::pump_until;

namespace {

// A receiving socket that records three things for each datagram read: its payload, the
// sockaddr_in that receive fills in, and the full sender from last_sender. Tests can then check
// both the IPv4-shaped view and the family-true view of the sender.
class Receiver : public MCSocket {
public:
    std::vector<std::string> received;
    std::vector<sockaddr_in> folded;
    std::vector<sockaddr_storage> senders;
    // Only READ events are handled. A negative receive result records nothing, and the three
    // vectors are pushed together, so they always keep equal length.
    void handle(eventtype e) override {
        if (e != READ) return;
        // 2048 bytes holds the largest payload these tests send, 1200 bytes.
        char buf[2048];
        sockaddr_in from{};
        ssize_t n = receive(buf, sizeof buf, &from);
        if (n >= 0) {
            received.emplace_back(buf, static_cast<size_t>(n));
            folded.push_back(from);
            senders.push_back(last_sender());
        }
    }
};

// A plain IPv4 UDP sender bound to `source`, as another host's sender.
void send_from(const char* source, const char* group, int port, const std::string& payload) {
    // Binding to a specific loopback address makes it the datagram's source, and the source filter
    // is tested against that source.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << source;
    // TTL 0 keeps the datagram from leaving the host while it is still looped back to local
    // receivers.
    unsigned char ttl = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, group, &to.sin_addr);
    EXPECT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));
    ::close(fd);
}

// Lines of /proc/net/mcfilter (source filters) naming `hex`.
int mcfilter_lines(const std::string& hex) {
    // Counts lines rather than parsing columns, so two named sources for one group show as 2 and a
    // left join shows as 0.
    std::ifstream f("/proc/net/mcfilter");
    std::string line;
    int n = 0;
    while (std::getline(f, line))
        if (line.find(hex) != std::string::npos) ++n;
    return n;
}

// Formats an IPv4 or IPv6 sender as text. Any other family yields "?", the buffer's initial value.
std::string text(const sockaddr_storage& a) {
    char buf[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
    else if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
    return buf;
}

// Skips a test that needs the veth pair (tools/netns-run --no-veth).
#define REQUIRE_VETH()                                                                                  \
    do {                                                                                                \
        if (!testing_support::has_test_veth())                                                          \
            GTEST_SKIP() << "needs the veth pair v0/v1 of tools/netns-run (IPv6 multicast is not "      \
                            "delivered through loopback)";                                              \
    } while (0)

class McastJoinTest : public ::testing::Test {
protected:
    void SetUp() override { KIV_REQUIRE_PRIVATE_NETNS(); }
    void TearDown() override { pump_ready(); }
};

TEST_F(McastJoinTest, ASourceSpecificJoinReceivesOnlyTheNamedSender) {
    Receiver rx;
    // open returns 1 on success. The group lies in 232/8, so the join must name a source, here
    // 127.0.0.2.
    ASSERT_EQ(rx.open("232.7.7.1", 47101, 0, 1, 1, McastJoin{{"127.0.0.2"}, ""}), 1);
    ASSERT_EQ(rx.activate_read_hdlr(), 1);
    // 232.7.7.1 as /proc writes it.
    EXPECT_EQ(mcfilter_lines("0xe8070701"), 1);
    // Unwanted and wanted senders alternate. If the first three arrivals are all named-*, the
    // filter did its work, not the order of sending.
    for (int i = 0; i < 3; ++i) {
        send_from("127.0.0.1", "232.7.7.1", 47101, "other-" + std::to_string(i));
        send_from("127.0.0.2", "232.7.7.1", 47101, "named-" + std::to_string(i));
    }
    ASSERT_TRUE(pump_until([&] { return rx.received.size() >= 3; }));
    // One more pump after three arrivals gives any stray other-* datagram time to arrive, and the
    // exact check below would then catch it.
    pump_ready();
    EXPECT_EQ(rx.received, (std::vector<std::string>{"named-0", "named-1", "named-2"}));
    EXPECT_EQ(text(rx.senders[0]), "127.0.0.2");
    EXPECT_EQ(rx.folded[0].sin_addr.s_addr, htonl(0x7F000002));
    // The join is left the way it was made.
    EXPECT_EQ(rx.deactivate_read_hdlr(), 1);
    // Zero lines afterwards shows that the source membership itself was dropped, not just the
    // handler stopped.
    EXPECT_EQ(mcfilter_lines("0xe8070701"), 0);
}

TEST_F(McastJoinTest, TwoNamedSourcesOnAnAnySourceGroupAreBothReceived) {
    Receiver rx;
    // Naming sources on the any-source group 239/8 still installs a source filter, one mcfilter
    // line per named source, hence 2.
    ASSERT_EQ(rx.open("239.7.7.2", 47102, 0, 1, 1, McastJoin{{"127.0.0.1", "127.0.0.2"}, "lo"}), 1);
    ASSERT_EQ(rx.activate_read_hdlr(), 1);
    EXPECT_EQ(mcfilter_lines("0xef070702"), 2);
    send_from("127.0.0.1", "239.7.7.2", 47102, "one");
    send_from("127.0.0.2", "239.7.7.2", 47102, "two");
    ASSERT_TRUE(pump_until([&] { return rx.received.size() >= 2; }));
    EXPECT_EQ(rx.received, (std::vector<std::string>{"one", "two"}));
}

// Each refused open must return -1, give the same sentence in last_error and on stderr (plus a
// newline), and leave the socket closed. The sentence is "MCSocket::open(): ", then the group,
// then the join_problem text.
TEST_F(McastJoinTest, OpenRefusesJoinsThatCannotWorkWithAClearMessage) {
    struct Case {
        const char* group;
        McastJoin join;
        const char* error;
    } const cases[] = {
        {"232.7.7.3", {}, "MCSocket::open(): 232.7.7.3: 232.7.7.3 is a source-specific group (232.0.0.0/8): name the source to receive from"},
        {"239.7.7.3", {{}, "eth9"}, "MCSocket::open(): 239.7.7.3: there is no network interface \"eth9\""},
        {"239.7.7.3", {{"fd00::1"}, ""}, "MCSocket::open(): 239.7.7.3: the source fd00::1 is not an IPv4 address like the group 239.7.7.3"},
    };
    for (const Case& c : cases) {
        MCSocket s;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(s.open(c.group, 47103, 0, 1, 1, c.join), -1) << c.group;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.last_error(), c.error);
        EXPECT_EQ(err, std::string(c.error) + "\n");
        EXPECT_FALSE(s.is_open());
    }
    // A later good open clears the reason.
    MCSocket s;
    ::testing::internal::CaptureStderr();
    // The failing open and the good one use the same object, so the empty last_error below comes
    // from the reopen and not from a fresh socket.
    EXPECT_EQ(s.open("239.7.7.3", 47103, 0, 1, 1, McastJoin{{}, "eth9"}), -1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.open("239.7.7.3", 47103, 0, 1, 1, McastJoin{{}, "lo"}), 1);
    EXPECT_EQ(s.last_error(), "");
}

TEST_F(McastJoinTest, AnIPv6GroupIsJoinedAndSentToOnTheVeth) {
    REQUIRE_VETH();
    Receiver rx;
    MCSocket tx;
    // The transmitter also opens with a join on v0, and the interface named there is used for its
    // sends.
    ASSERT_EQ(rx.open("ff05::7:1", 47104, 1, 1, 1, McastJoin{{}, "v0"}), 1);
    ASSERT_EQ(tx.open("ff05::7:1", 47104, 1, 1, 1, McastJoin{{}, "v0"}), 1);
    ASSERT_EQ(rx.activate_read_hdlr(), 1);
    EXPECT_EQ(rx.get_family(), AF_INET6);
    // A short payload and a 1200-byte one, which still fits the receiver's buffer. Both must
    // arrive unchanged and in order.
    const std::string payload[] = {"six-1", std::string(1200, 's')};
    for (const std::string& p : payload) ASSERT_EQ(tx.mcs_send(p.data(), static_cast<int>(p.size())), static_cast<int>(p.size()));
    ASSERT_TRUE(pump_until([&] { return rx.received.size() >= 2; }));
    EXPECT_EQ(rx.received[0], payload[0]);
    EXPECT_EQ(rx.received[1], payload[1]);
    EXPECT_EQ(rx.senders[0].ss_family, AF_INET6);
    // For an IPv6 sender, the folded sockaddr_in reports AF_INET6 rather than an IPv4 address; the
    // text address comes from senders.
    EXPECT_EQ(rx.folded[0].sin_family, AF_INET6);
}

TEST_F(McastJoinTest, AnIPv6SourceSpecificJoinTakesTheNamedSender) {
    REQUIRE_VETH();
    Receiver named, other;
    MCSocket tx;
    // named and other join the same group and port with different sources. The sender on v0 has
    // fd00::1, so only named should receive.
    ASSERT_EQ(named.open("ff35::8000:7", 47105, 1, 1, 1, McastJoin{{"fd00::1"}, "v0"}), 1);
    ASSERT_EQ(other.open("ff35::8000:7", 47105, 1, 1, 1, McastJoin{{"fd00::99"}, "v0"}), 1);
    ASSERT_EQ(tx.open("ff35::8000:7", 47105, 1, 1, 1, McastJoin{{"fd00::1"}, "v0"}), 1);
    ASSERT_EQ(named.activate_read_hdlr(), 1);
    ASSERT_EQ(other.activate_read_hdlr(), 1);
    ASSERT_EQ(tx.mcs_send("ssm6", 4), 4);
    ASSERT_TRUE(pump_until([&] { return !named.received.empty(); }));
    // An extra pump before checking other gives a wrongly delivered datagram time to arrive.
    pump_ready();
    EXPECT_EQ(named.received, std::vector<std::string>{"ssm6"});
    EXPECT_EQ(text(named.senders[0]), "fd00::1");
    EXPECT_TRUE(other.received.empty());
}

TEST_F(McastJoinTest, TheNamedInterfaceChoosesWhereAGroupIsJoinedAndSentFrom) {
    REQUIRE_VETH();
    // One group and port joined on v0 and on lo: a datagram sent from one
    // interface reaches only the receiver that joined there.
    Receiver on_v0, on_lo;
    // Two receivers share the group and port, one joined on v0 and one on lo.
    ASSERT_EQ(on_v0.open("239.7.7.6", 47106, 0, 1, 1, McastJoin{{}, "v0"}), 1);
    ASSERT_EQ(on_lo.open("239.7.7.6", 47106, 0, 1, 1, McastJoin{{}, "lo"}), 1);
    ASSERT_EQ(on_v0.activate_read_hdlr(), 1);
    ASSERT_EQ(on_lo.activate_read_hdlr(), 1);

    MCSocket from_lo, from_v0;
    // The test waits for on_lo before from_v0 is even opened, so each arrival is tied to one
    // sender.
    ASSERT_EQ(from_lo.open("239.7.7.6", 47106, 0, 1, 1, McastJoin{{}, "lo"}), 1);
    ASSERT_EQ(from_lo.mcs_send("via-lo", 6), 6);
    ASSERT_TRUE(pump_until([&] { return !on_lo.received.empty(); }));
    ASSERT_EQ(from_v0.open("239.7.7.6", 47106, 1, 1, 1, McastJoin{{}, "v0"}), 1);
    ASSERT_EQ(from_v0.mcs_send("via-v0", 6), 6);
    ASSERT_TRUE(pump_until([&] { return !on_v0.received.empty(); }));
    // The final pump and the exact one-element vectors check that neither datagram crossed to the
    // receiver on the other interface.
    pump_ready();
    EXPECT_EQ(on_lo.received, std::vector<std::string>{"via-lo"});
    EXPECT_EQ(on_v0.received, std::vector<std::string>{"via-v0"});
}

}  // namespace
