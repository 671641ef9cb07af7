#pragma once
// Support shared by the tests of the session and of its binding: a session
// clock that moves only when a test moves it, recording files written
// directly with KivFile, and a multicast receiver that captures what
// playback sends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/KivFile.h"
#include "tests/support/LoopPump.h"
#include "tests/support/Netns.h"

namespace session_test {

using testing_support::pump_ready;
using testing_support::pump_until;

// The session clock of the tests: wall-clock ms that only move when a test
// moves them.
inline uint32_t fake_now = 7000000;
// When not 0, every reading moves the clock on by this many ms (a machine
// far too slow for its recording: every unit is late when it is read).
inline uint32_t fake_step = 0;
inline uint32_t fake_clock() {
    fake_now += fake_step;
    return fake_now;
}

// A data port of its own for each test process (tests run in parallel in
// one namespace); the port after it is the medium's session port.
inline int test_port() { return 20000 + (getpid() % 4000) * 4; }

// One packet of a recording: RTP version 2 with payload type `pt`, a marker
// text as payload, stored at time stamp `ts` with index marks `flags`.
struct Unit {
    uint32_t ts;
    std::string tag;
    uint8_t flags = 0;
    uint8_t pt = 0;
    uint8_t channel = 1;
    uint32_t ssrc = 0x11223344;
};

inline std::string rtp_packet(const Unit& u, uint16_t seq) {
    std::string p(12, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(u.pt & 0x7f);
    p[2] = static_cast<char>(seq >> 8);
    p[3] = static_cast<char>(seq & 0xff);
    uint32_t rtp_ts = u.ts * 8;
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(rtp_ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(u.ssrc >> (24 - 8 * i));
    return p + u.tag;
}

// Writes the files prefix.rec / prefix.idx with the units in the given
// order (no reordering), optionally followed by an end mark at `end_ts`.
inline void write_recording(const std::string& prefix, const std::vector<Unit>& units, bool end_mark = false,
                            uint32_t end_ts = 0) {
    KivFile f(0);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE) << prefix;
    uint16_t seq = 100;
    for (const Unit& u : units) {
        std::string p = u.channel == KIV_CH_TIME ? std::string() : rtp_packet(u, seq++);
        Kiv_Hdr h;
        h.ts = u.ts;
        h.channel = u.channel;
        h.flags = u.flags;
        h.len = static_cast<uint16_t>(p.size());
        ASSERT_EQ(f.write(&h, p.empty() ? nullptr : p.data()), KIV_OK);
    }
    if (end_mark) {
        Kiv_Hdr h;
        h.ts = end_ts;
        h.channel = KIV_CH_TIME;
        ASSERT_EQ(f.write(&h, nullptr), KIV_OK);
    }
    ASSERT_EQ(f.close(), KIV_OK);
}

// A received datagram.
struct Datagram {
    std::string bytes;
    std::string tag() const { return bytes.size() > 12 ? bytes.substr(12) : std::string(); }
    uint16_t seq() const {
        return static_cast<uint16_t>((static_cast<uint8_t>(bytes[2]) << 8) | static_cast<uint8_t>(bytes[3]));
    }
    uint32_t ssrc() const {
        uint32_t v = 0;
        for (int i = 8; i < 12; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
        return v;
    }
    uint32_t rtp_ts() const {
        uint32_t v = 0;
        for (int i = 4; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
        return v;
    }
    bool marker() const { return (static_cast<uint8_t>(bytes[1]) & 0x80) != 0; }
};

// Receives the datagrams sent to `port` on any of the groups, in the order
// they were sent (one socket for all groups keeps one queue).
class Receiver {
public:
    Receiver(int port, const std::vector<std::string>& groups) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Room for a whole pass of a short recording sent while the test
        // is not reading.
        int room = 1 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        for (const std::string& g : groups) {
            ip_mreq m{};
            m.imr_multiaddr.s_addr = inet_addr(g.c_str());
            m.imr_interface.s_addr = htonl(INADDR_ANY);
            ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Receiver() { close(fd_); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    bool ok() const { return ok_; }
    // Everything received so far (appended to `all`).
    const std::vector<Datagram>& drain() {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 0) break;
            all_.push_back(Datagram{std::string(buf, static_cast<size_t>(n))});
        }
        return all_;
    }
    std::vector<std::string> tags() {
        std::vector<std::string> out;
        for (const Datagram& d : drain()) out.push_back(d.tag());
        return out;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::vector<Datagram> all_;
};

}  // namespace session_test
