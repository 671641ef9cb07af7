#include "net/MCSocket.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/LoopPump.h"
#include "tests/support/Netns.h"

using testing_support::pump_ready;
using testing_support::pump_until;

namespace {

// A socket that receives every readable datagram through the event loop.
class Receiver : public MCSocket {
public:
    std::vector<std::string> received;
    std::vector<sockaddr_in> senders;
    void handle(eventtype e) override {
        if (e != READ) return;
        char buf[2048];
        sockaddr_in from{};
        int n = mcs_recv(buf, sizeof buf, &from);
        if (n >= 0) {
            received.emplace_back(buf, static_cast<size_t>(n));
            senders.push_back(from);
        }
    }
};

// Whether this namespace's loopback has joined `group` (from /proc/net/igmp,
// where groups are written as hexadecimal in host byte order).
bool joined(const char* group) {
    in_addr a{};
    inet_aton(group, &a);
    char hex[16];
    snprintf(hex, sizeof hex, "%08X", a.s_addr);
    std::ifstream f("/proc/net/igmp");
    std::string line;
    while (std::getline(f, line))
        if (line.find(hex) != std::string::npos) return true;
    return false;
}

class MCSocketTest : public ::testing::Test {
protected:
    void SetUp() override { KIV_REQUIRE_PRIVATE_NETNS(); }
    void TearDown() override { pump_ready(); }
};

struct AddressCase {
    const char* address;
    int result;
    int multicast;
    const char* message;  // expected standard error, "" for none
};

TEST(MCSocketAddressTest, AddressCheckAcceptsGroupsAndUnicastAndRefusesTheRest) {
    const AddressCase cases[] = {
        {"239.1.2.3", 1, 1, ""},
        {"224.2.2.2", 1, 1, ""},
        {"10.0.0.1", 1, 0, ""},
        {"localhost", 1, 0, ""},
        {"224.0.0.5", -1, 0,
         "MCSocket:set_ipaddr(): 224.0.0.5 is not a valid multicast address (because 0+0==0)\n"},
        {"240.1.1.1", -1, 0,
         "MCSocket:set_ipaddr(): 240.1.1.1 is not a valid multicast address (because 240&0x10!=0)\n"},
        {"300.1.1.1", -1, 0,
         "MCSocket:set_ipaddr(): 300.1.1.1 is not a valid multicast address (because 300&0xE0!=0xE0)\n"},
        {"224.300.1.1", -1, 0,
         "MCSocket:set_ipaddr(): 224.300.1.1 is not a valid multicast address (because 300not between 0 and "
         "255)\n"},
        {"224.1.1.999", -1, 0,
         "MCSocket:set_ipaddr(): 224.1.1.999 is not a valid multicast address (because 999not between 0 and "
         "255)\n"},
    };
    for (const AddressCase& c : cases) {
        MCSocket s;
        ::testing::internal::CaptureStderr();
        int rc = s.set_ipaddr(c.address);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.result) << c.address;
        EXPECT_EQ(s.is_multicast(), c.multicast != 0) << c.address;
        EXPECT_EQ(err, c.message) << c.address;
        // A refused address leaves the stored one unchanged.
        EXPECT_EQ(s.get_ipaddr(), c.result == 1 ? c.address : "224.2.2.2") << c.address;
    }
}

TEST(MCSocketAddressTest, InvalidLoopAndReuseAreRefusedAndKeepTheOldValues) {
    MCSocket s;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.set_loop(2), -1);
    EXPECT_EQ(s.set_reuse(5), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "invalid parameter \"\x02\" for set_loop()\ninvalid parameter \"5\" for set_reuse()\n");
    EXPECT_EQ(s.get_loop(), 1);
    EXPECT_EQ(s.get_reuse(), 1);
    EXPECT_EQ(s.set_loop(0), 1);
    EXPECT_EQ(s.set_reuse(0), 1);
    EXPECT_EQ(s.get_loop(), 0);
    EXPECT_EQ(s.get_reuse(), 0);
}

TEST(MCSocketAddressTest, SendingAndReceivingNeedAnOpenSocket) {
    MCSocket s;
    char buf[4] = {};
    EXPECT_EQ(s.mcs_send(buf, 4), -1);
    EXPECT_EQ(s.mcs_recv(buf, 4, nullptr), -1);
    EXPECT_EQ(s.activate_read_hdlr(), -1);
    EXPECT_EQ(s.deactivate_read_hdlr(), -1);
    EXPECT_EQ(s.reopen(), -1);
}

TEST_F(MCSocketTest, OpenProvesBothSidesThenKeepsThemClosedUntilNeeded) {
    MCSocket s;
    ASSERT_EQ(s.open("239.9.9.1", 47001, 0), 1);
    EXPECT_TRUE(s.is_open());
    EXPECT_FALSE(s.read_is_open());
    EXPECT_FALSE(s.write_is_open());
    EXPECT_FALSE(joined("239.9.9.1"));
    // A second open changes nothing.
    EXPECT_EQ(s.open("239.9.9.2", 47002, 0), -1);
    EXPECT_EQ(s.get_ipaddr(), "239.9.9.1");
    EXPECT_EQ(s.get_port(), 47001);
    // The first send creates the sending side.
    EXPECT_EQ(s.mcs_send("x", 1), 1);
    EXPECT_TRUE(s.write_is_open());
    EXPECT_EQ(s.close(), 1);
    EXPECT_FALSE(s.is_open());
    EXPECT_FALSE(s.write_is_open());
}

TEST_F(MCSocketTest, TwoSocketsExchangeDatagramsThroughTheEventLoop) {
    Receiver rx;
    MCSocket tx;
    ASSERT_EQ(rx.open("239.9.9.3", 47003, 0), 1);
    ASSERT_EQ(tx.open("239.9.9.3", 47003, 0), 1);
    ASSERT_EQ(rx.activate_read_hdlr(), 1);
    EXPECT_TRUE(rx.read_hdlr_active());
    EXPECT_TRUE(joined("239.9.9.3"));

    const std::string payload[] = {"first", std::string("\0\x01\xff binary", 10), std::string(1400, 'z')};
    for (const std::string& p : payload) EXPECT_EQ(tx.mcs_send(p.data(), static_cast<int>(p.size())), static_cast<int>(p.size()));
    ASSERT_TRUE(pump_until([&] { return rx.received.size() == 3; }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.received[i], payload[i]);
    EXPECT_EQ(rx.senders[0].sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST_F(MCSocketTest, LeavingTheLastReadHandlerClosesTheReceiverAndLeavesTheGroup) {
    Receiver rx;
    ASSERT_EQ(rx.open("239.9.9.4", 47004, 0), 1);
    ASSERT_EQ(rx.activate_read_hdlr(), 1);
    EXPECT_EQ(rx.activate_read_hdlr(), -1);  // already active
    EXPECT_TRUE(rx.read_is_open());
    EXPECT_TRUE(joined("239.9.9.4"));
    EXPECT_EQ(rx.deactivate_read_hdlr(), 1);
    EXPECT_FALSE(rx.read_is_open());
    EXPECT_FALSE(rx.read_hdlr_active());
    EXPECT_FALSE(joined("239.9.9.4"));
    EXPECT_EQ(rx.deactivate_read_hdlr(), -1);

    // Datagrams sent while nobody listens are not delivered later.
    MCSocket tx;
    ASSERT_EQ(tx.open("239.9.9.4", 47004, 0), 1);
    tx.mcs_send("lost", 4);
    ASSERT_EQ(rx.activate_read_hdlr(), 1);
    tx.mcs_send("seen", 4);
    ASSERT_TRUE(pump_until([&] { return !rx.received.empty(); }));
    pump_ready();
    EXPECT_EQ(rx.received, std::vector<std::string>{"seen"});
}

TEST_F(MCSocketTest, AReceiverOnlyGetsTheGroupsItJoined) {
    // Two groups on one port: each receiver records only its own group.
    Receiver a, b;
    MCSocket ta, tb;
    ASSERT_EQ(a.open("239.9.9.5", 47005, 0), 1);
    ASSERT_EQ(b.open("239.9.9.6", 47005, 0), 1);
    ASSERT_EQ(ta.open("239.9.9.5", 47005, 0), 1);
    ASSERT_EQ(tb.open("239.9.9.6", 47005, 0), 1);
    ASSERT_EQ(a.activate_read_hdlr(), 1);
    ASSERT_EQ(b.activate_read_hdlr(), 1);
    ta.mcs_send("to-a", 4);
    tb.mcs_send("to-b", 4);
    ASSERT_TRUE(pump_until([&] { return a.received.size() + b.received.size() >= 2; }));
    pump_ready();
    EXPECT_EQ(a.received, std::vector<std::string>{"to-a"});
    EXPECT_EQ(b.received, std::vector<std::string>{"to-b"});
}

TEST_F(MCSocketTest, FramedStringsCarryTheirLength) {
    MCSocket rx, tx;
    ASSERT_EQ(rx.open("239.9.9.7", 47007, 0), 1);
    ASSERT_EQ(tx.open("239.9.9.7", 47007, 0), 1);
    std::string got;
    EXPECT_EQ(rx.read_str(&got), 0);  // creates the receiver; nothing there yet
    EXPECT_EQ(tx.write_str("hello [world] $x"), 2 + 17);
    ASSERT_TRUE(pump_until([&] { return rx.read_str(&got) != 0; }));
    EXPECT_EQ(got, "hello [world] $x");
}

TEST_F(MCSocketTest, FramedStringsReachAReceiverWhoseDescriptorIsAboveTheSelectLimit) {
    // A program with many media holds descriptors above FD_SETSIZE; the
    // receiver must still be watched without writing past an fd_set.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < FD_SETSIZE + 64)
        GTEST_SKIP() << "the descriptor limit " << limit.rlim_max << " is below " << FD_SETSIZE + 64;
    rlimit raised = limit;
    raised.rlim_cur = FD_SETSIZE + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> filler;
    for (int fd = ::dup(0); fd >= 0 && fd < FD_SETSIZE + 8; fd = ::dup(0)) filler.push_back(fd);
    {
        MCSocket rx, tx;
        ASSERT_EQ(rx.open("239.9.9.8", 47008, 0), 1);
        ASSERT_EQ(tx.open("239.9.9.8", 47008, 0), 1);
        std::string got;
        EXPECT_EQ(rx.read_str(&got), 0);
        EXPECT_GE(rx.get_rfd(), FD_SETSIZE);
        EXPECT_EQ(tx.write_str("far up"), 2 + 7);
        ASSERT_TRUE(pump_until([&] { return rx.read_str(&got) != 0; }));
        EXPECT_EQ(got, "far up");
    }
    for (int fd : filler) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(MCSocketTest, SettersOfAnOpenSocketReopenIt) {
    Receiver rx;
    ASSERT_EQ(rx.open("239.9.9.8", 47008, 0), 1);
    EXPECT_EQ(rx.set_port(47009), 1);
    EXPECT_TRUE(rx.is_open());
    EXPECT_EQ(rx.get_port(), 47009);
    EXPECT_EQ(rx.set_ipaddr("239.9.9.9"), 1);
    ASSERT_EQ(rx.activate_read_hdlr(), 1);
    MCSocket tx;
    ASSERT_EQ(tx.open("239.9.9.9", 47009, 0), 1);
    tx.mcs_send("moved", 5);
    ASSERT_TRUE(pump_until([&] { return !rx.received.empty(); }));
    EXPECT_EQ(rx.received[0], "moved");
}

TEST_F(MCSocketTest, UnknownHostNameFailsAndLeavesTheSocketClosed) {
    MCSocket s;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.open("no-such-host.invalid", 47010, 0), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("invalid hostname:"), std::string::npos) << err;
    EXPECT_FALSE(s.is_open());
    EXPECT_FALSE(s.read_is_open());
    EXPECT_FALSE(s.write_is_open());
}

TEST_F(MCSocketTest, BindFailureIsReportedAndClosesEverything) {
    // Without address reuse a second receiver cannot bind the same port.
    Receiver first;
    ASSERT_EQ(first.open("239.9.9.10", 47011, 0, 1, 0), 1);
    ASSERT_EQ(first.activate_read_hdlr(), 1);
    MCSocket second;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(second.open("239.9.9.10", 47011, 0, 1, 0), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("bind mcs_read"), std::string::npos) << err;
    EXPECT_FALSE(second.is_open());
}

TEST_F(MCSocketTest, BaseHandleNamesTheEvent) {
    MCSocket s;
    ::testing::internal::CaptureStderr();
    MCSocket::event_handler(&s, TCL_READABLE | TCL_WRITABLE | TCL_EXCEPTION);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MCSocket::handle(READ)\nMCSocket::handle(WRITE)\nMCSocket::handle(EXCEPTION)\n");
}

// The kernel's drop counter (SO_RXQ_OVFL) arrives with the datagrams: a
// receiver that did not read while a burst overflowed its buffer learns
// exactly how many were lost from the next datagram; receive() reports a datagram's full length
// when it was cut to fit.
TEST_F(MCSocketTest, ReceiveReportsTheDatagramsTheKernelDroppedAndFullLengths) {
    MCSocket rx;
    MCSocket tx;
    ASSERT_EQ(rx.open("239.9.9.12", 47012, 0), 1);
    ASSERT_EQ(tx.open("239.9.9.12", 47012, 0), 1);
    ASSERT_EQ(rx.open_read(), 1);
    EXPECT_EQ(rx.kernel_drops(), 0u);

    // More than the receive buffer holds (its size is capped by the kernel).
    const int sent = 12000;
    const std::string p(1400, 'd');
    for (int i = 0; i < sent; ++i) ASSERT_EQ(tx.mcs_send(p.data(), static_cast<int>(p.size())), 1400);

    char small[100];
    sockaddr_in from{};
    ASSERT_EQ(rx.receive(small, sizeof small, &from), 1400);  // cut, and says so
    int received = 1;
    char buf[2048];
    while (rx.receive(buf, sizeof buf, &from) == 1400) ++received;
    EXPECT_LT(received, sent);
    // The count travels with the datagrams queued after the loss: the next
    // one brings it.
    EXPECT_EQ(rx.kernel_drops(), 0u);
    ASSERT_EQ(tx.mcs_send(p.data(), 10), 10);
    ASSERT_EQ(rx.receive(buf, sizeof buf, &from), 10);
    EXPECT_EQ(rx.kernel_drops(), static_cast<uint32_t>(sent - received));

    // Nothing waiting: -1, the count unchanged.
    EXPECT_EQ(rx.receive(buf, sizeof buf, &from), -1);
    EXPECT_EQ(rx.kernel_drops(), static_cast<uint32_t>(sent - received));
}

}  // namespace

namespace {

// A burst larger than one batch comes out whole, in order, with each
// datagram's own length and sender, and then nothing.
TEST_F(MCSocketTest, ReceiveHandsOutABurstInOrderAcrossBatches) {
    MCSocket rx;
    MCSocket tx;
    ASSERT_EQ(rx.open("239.9.9.13", 47013, 0), 1);
    ASSERT_EQ(tx.open("239.9.9.13", 47013, 0), 1);
    ASSERT_EQ(rx.open_read(), 1);
    const int sent = 3 * static_cast<int>(ReceiveBatch::kCapacity) + 7;
    for (int i = 0; i < sent; ++i) {
        std::string p = std::to_string(i) + std::string(static_cast<size_t>(i % 50), '.');
        ASSERT_EQ(tx.mcs_send(p.data(), static_cast<int>(p.size())), static_cast<int>(p.size()));
    }
    char buf[2048];
    for (int i = 0; i < sent; ++i) {
        sockaddr_in from{};
        std::string want = std::to_string(i) + std::string(static_cast<size_t>(i % 50), '.');
        ssize_t n = rx.receive(buf, sizeof buf, &from);
        ASSERT_EQ(n, static_cast<ssize_t>(want.size())) << i;
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want);
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
    sockaddr_in from{};
    EXPECT_EQ(rx.receive(buf, sizeof buf, &from), -1);
}

// A socket whose handler reads at most a few datagrams per readiness, as
// the media do, to share the loop with the others.
class CappedReceiver : public MCSocket {
public:
    static constexpr int kCap = 10;
    int calls = 0;
    int most_in_one_call = 0;
    std::vector<int> numbers;
    void handle(eventtype e) override {
        if (e != READ) return;
        ++calls;
        int n = 0;
        char buf[256];
        sockaddr_in from{};
        for (; n < kCap; ++n) {
            ssize_t len = receive(buf, sizeof buf, &from);
            if (len < 0) break;
            numbers.push_back(std::stoi(std::string(buf, static_cast<size_t>(len))));
        }
        most_in_one_call = std::max(most_in_one_call, n);
    }
};

// The rest of a batch that the handler left reaches it from the next round
// of the loop, though the kernel has nothing left to report readable.
TEST_F(MCSocketTest, AHandlerThatStopsMidBatchGetsTheRestFromTheNextLoopRound) {
    CappedReceiver rx;
    MCSocket tx;
    ASSERT_EQ(rx.open("239.9.9.14", 47014, 0), 1);
    ASSERT_EQ(tx.open("239.9.9.14", 47014, 0), 1);
    ASSERT_EQ(rx.activate_read_hdlr(), 1);
    const int sent = 100;
    for (int i = 0; i < sent; ++i) {
        std::string p = std::to_string(i);
        ASSERT_EQ(tx.mcs_send(p.data(), static_cast<int>(p.size())), static_cast<int>(p.size()));
    }
    ASSERT_TRUE(pump_until([&] { return rx.numbers.size() == static_cast<size_t>(sent); }));
    for (int i = 0; i < sent; ++i) EXPECT_EQ(rx.numbers[i], i);
    EXPECT_LE(rx.most_in_one_call, CappedReceiver::kCap);
    EXPECT_GE(rx.calls, sent / CappedReceiver::kCap);
    pump_ready();
}

// A socket whose handler takes every datagram there is, as a recorder does.
class DrainingReceiver : public MCSocket {
public:
    int received = 0;
    void handle(eventtype e) override {
        if (e != READ) return;
        char buf[256];
        sockaddr_in from{};
        while (receive(buf, sizeof buf, &from) >= 0) ++received;
    }
};

// A handler that took a whole burst leaves the loop nothing to do: no
// round of its own for a batch that is already empty.
TEST_F(MCSocketTest, AHandlerThatTakesTheWholeBatchLeavesTheLoopNothingToDo) {
    DrainingReceiver rx;
    MCSocket tx;
    ASSERT_EQ(rx.open("239.9.9.16", 47016, 0), 1);
    ASSERT_EQ(tx.open("239.9.9.16", 47016, 0), 1);
    ASSERT_EQ(rx.activate_read_hdlr(), 1);
    pump_ready();
    const int sent = 20;
    for (int round = 1; round <= 3; ++round) {
        for (int i = 0; i < sent; ++i) ASSERT_EQ(tx.mcs_send("burst", 5), 5);
        ASSERT_TRUE(pump_until([&] { return rx.received == round * sent; })) << round;
        EXPECT_EQ(pump_ready(), 0) << round;
    }
}

// Closing the receiving side forgets what a batch still held, as closing a
// socket drops what its kernel queue held.
TEST_F(MCSocketTest, ClosingTheReceiverForgetsTheBatch) {
    MCSocket rx;
    MCSocket tx;
    ASSERT_EQ(rx.open("239.9.9.15", 47015, 0), 1);
    ASSERT_EQ(tx.open("239.9.9.15", 47015, 0), 1);
    ASSERT_EQ(rx.open_read(), 1);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(tx.mcs_send("old", 3), 3);
    char buf[64];
    sockaddr_in from{};
    ASSERT_EQ(rx.receive(buf, sizeof buf, &from), 3);
    ASSERT_EQ(rx.close_read(), 1);
    ASSERT_EQ(rx.open_read(), 1);
    ASSERT_EQ(tx.mcs_send("new", 3), 3);
    ASSERT_EQ(rx.receive(buf, sizeof buf, &from), 3);
    EXPECT_EQ(std::string(buf, 3), "new");
    EXPECT_EQ(rx.receive(buf, sizeof buf, &from), -1);
}

}  // namespace
