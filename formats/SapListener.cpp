/*
 * Keeps one non-blocking UDP socket per multicast group and passes each datagram read from them to
 * directory_.offer(). open() builds the socket list, fds() or run_for() decide when to read, and
 * receive() drains a socket and counts what it read and what was rejected. generation_ rises when
 * an offer changes the listing or an expiry drops sessions. problems_ holds the newest failure
 * texts. now_ms() is the time base handed to receive() and expire().
 */
#include "formats/SapListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "formats/SapPacket.h"

std::vector<SapListener::Endpoint> SapListener::standard_endpoints() {
    return {{SapPacket::kGlobalGroup, SapPacket::kPort},
            {SapPacket::kAdminLocalGroup, SapPacket::kPort},
            {SapPacket::kAdminOrganisationGroup, SapPacket::kPort}};
}

SapListener::SapListener(uint32_t timeout_ms) : directory_(timeout_ms) {}

SapListener::~SapListener() { close(); }

uint32_t SapListener::now_ms() {
    using namespace std::chrono;
    // The value is truncated to 32 bits, so it wraps after about 49.7 days; differences taken in
    // unsigned arithmetic, as run_for() does, stay right across the wrap.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SapListener::problem(const std::string& text) {
    // The oldest text goes first: with kMaxProblems at 20, a 21st text pushes out the first one.
    problems_.push_back(text);
    while (problems_.size() > kMaxProblems) problems_.pop_front();
}

std::string SapListener::open(const std::vector<Endpoint>& endpoints) {
    // Closing first means a second open() replaces the earlier sockets instead of adding to them.
    close();
    std::string last;
    for (const Endpoint& e : endpoints) {
        const std::string where = e.group + ":" + std::to_string(e.port);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(e.port);
        // inet_pton gives 1 only for a valid dotted quad, and IN_MULTICAST wants host order, hence
        // ntohl.
        if (inet_pton(AF_INET, e.group.c_str(), &a.sin_addr) != 1 || !IN_MULTICAST(ntohl(a.sin_addr.s_addr))) {
            last = where + ": not an IPv4 multicast group";
            problem(last);
            continue;
        }
        // The socket is non-blocking, so the read loop in receive() ends with an error once the
        // queue is empty instead of waiting.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = where + ": " + std::strerror(errno);
            problem(last);
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ip_mreq m{};
        m.imr_multiaddr = a.sin_addr;
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        // Bound to the group itself: the socket gets that group's datagrams only.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
            last = where + ": " + std::strerror(errno);
            problem(last);
            ::close(fd);
            continue;
        }
        sockets_.push_back(Socket{fd, e});
    }
    // One joined endpoint is enough to succeed. With an empty endpoint list there is no failure
    // text, hence the separate message.
    if (sockets_.empty()) return last.empty() ? "no group to listen on" : "cannot listen on " + last;
    return "";
}

void SapListener::close() {
    for (Socket& s : sockets_) ::close(s.fd);
    sockets_.clear();
}

std::vector<int> SapListener::fds() const {
    std::vector<int> out;
    for (const Socket& s : sockets_) out.push_back(s.fd);
    return out;
}

size_t SapListener::receive(int fd, uint32_t now_ms) {
    // A bounded number per call, so that a flood cannot hold the loop.
    static constexpr int kMaxPerCall = 64;
    // The buffer is larger than any UDP datagram can be, so none is cut short.
    uint8_t buf[65536];
    size_t n = 0;
    for (int i = 0; i < kMaxPerCall; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Any error, including the would-block error of an empty queue, ends the loop.
        if (got < 0) break;
        ++n;
        ++received_;
        std::string error;
        const SapDirectory::Outcome o = directory_.offer(buf, static_cast<size_t>(got), now_ms, &error);
        // Rejections are counted and named by sender. kIgnored leaves the listing as it was, and
        // any other outcome counts as a change.
        if (o == SapDirectory::kRejected) {
            ++rejected_;
            char addr[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
            problem(std::string("from ") + addr + ": " + error);
        } else if (o != SapDirectory::kIgnored) {
            ++generation_;
        }
    }
    // Expiry runs after every drain, so silent sessions leave even while others keep arriving; one
    // bump stands for any number dropped.
    if (directory_.expire(now_ms) > 0) ++generation_;
    return n;
}

void SapListener::run_for(uint32_t duration_ms) {
    const uint32_t start = now_ms();
    while (true) {
        // Unsigned subtraction keeps elapsed right even when now_ms() wraps between the two
        // readings.
        const uint32_t elapsed = now_ms() - start;
        if (elapsed >= duration_ms) break;
        std::vector<pollfd> p;
        for (const Socket& s : sockets_) p.push_back(pollfd{s.fd, POLLIN, 0});
        // With no sockets open the loop returns at once instead of spinning until the time is up.
        if (p.empty()) break;
        // The loop waits in slices of at most a second: for 2500 ms the polls wait 1000, 1000 and
        // 500 ms, as elapsed time permits.
        const int wait = static_cast<int>(std::min<uint32_t>(duration_ms - elapsed, 1000));
        // An interrupted poll just loops again; any other poll error ends the wait early.
        if (poll(p.data(), p.size(), wait) < 0 && errno != EINTR) break;
        for (const pollfd& q : p)
            if (q.revents & POLLIN) receive(q.fd, now_ms());
    }
    // A last expiry covers a quiet spell in which no socket became readable and receive() never
    // ran.
    if (directory_.expire(now_ms()) > 0) ++generation_;
}
