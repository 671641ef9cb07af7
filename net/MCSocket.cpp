#include "net/MCSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <tcl.h>

namespace {
bool is_class_d(in_addr a) { return (ntohl(a.s_addr) & 0xF0000000u) == 0xE0000000u; }

const in_addr& v4(const sockaddr_storage& a) { return reinterpret_cast<const sockaddr_in&>(a).sin_addr; }
const in6_addr& v6(const sockaddr_storage& a) { return reinterpret_cast<const sockaddr_in6&>(a).sin6_addr; }

// Whether the receiving side joins the group (an IPv4 group only when
// given as a dotted quad, as before; an IPv6 group always).
bool joins(const sockaddr_storage& group, int multicast) {
    if (group.ss_family == AF_INET6) return IN6_IS_ADDR_MULTICAST(&v6(group));
    return multicast != 0 && is_class_d(v4(group));
}

socklen_t length_of(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// An IPv6 sender as the sockaddr_in of the receive calls: the family says
// AF_INET6, the address holds the last 32 bits of the IPv6 one.
void fold_sender(const sockaddr_storage& full, sockaddr_in* out) {
    if (out == nullptr) return;
    if (full.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(full);
        *out = sockaddr_in{};
        out->sin_family = AF_INET6;
        out->sin_port = a6.sin6_port;
        std::memcpy(&out->sin_addr, &a6.sin6_addr.s6_addr[12], 4);
    } else {
        std::memcpy(out, &full, sizeof *out);
    }
}

// Every diagnostic of the socket goes to standard error, one line each.
void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A failed system call, as perror words it: what failed, then the reason.
void log_errno(const char* what) {
    const int e = errno;
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(e));
}

// Sets how far the socket's multicast datagrams travel: the hop limit of
// an IPv6 socket, the TTL of an IPv4 one.
bool set_multicast_hops(int fd, bool six, uint8_t ttl) {
    if (six) {
        int hops = ttl;
        return setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0;
    }
    unsigned char v4 = ttl;
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &v4, sizeof v4) == 0;
}

// Closes a descriptor that failed half-way through being set up.
int give_up(int fd, const char* what) {
    log_errno(what);
    ::close(fd);
    return MCS_FAILED;
}
}  // namespace

MCSocket::MCSocket() { FD_ZERO(&receive_set_); }

MCSocket::~MCSocket() { close(); }

int MCSocket::set_ipaddr(const std::string& address) {
    if (address.find(':') != std::string::npos) {
        // An IPv6 address: a multicast one is a group to join.
        const std::string why = McastAddress::ipv6_group_problem(address);
        multicast_ = 0;
        if (!why.empty()) {
            log_line("MCSocket:set_ipaddr(): " + address + " is not a valid IPv6 address (because " + why + ")");
            return MCS_FAILED;
        }
        sockaddr_storage a{};
        McastAddress::parse_numeric(address, &a);
        multicast_ = McastAddress::is_multicast(a) ? 1 : 0;
        address_ = address;
        return is_open() ? reopen() : MCS_OK;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    int n = std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    multicast_ = 0;
    if (n >= 1 && a > 223) {
        auto refuse = [&](const std::string& why) {
            log_line("MCSocket:set_ipaddr(): " + address + " is not a valid multicast address (because " + why);
            return MCS_FAILED;
        };
        if ((a & 0xE0) != 0xE0) return refuse(std::to_string(a) + "&0xE0!=0xE0)");
        if ((a & 0x10) != 0) return refuse(std::to_string(a) + "&0x10!=0)");
        for (unsigned v : {b, c, d})
            if (v > 255) return refuse(std::to_string(v) + "not between 0 and 255)");
        if (b + c == 0) return refuse(std::to_string(b) + "+" + std::to_string(c) + "==0)");
        multicast_ = 1;
    }
    address_ = address;
    return is_open() ? reopen() : MCS_OK;
}

int MCSocket::set_port(int port) {
    port_ = port;
    return is_open() ? reopen() : MCS_OK;
}

int MCSocket::set_ttl(uint8_t ttl) {
    ttl_ = ttl;
    return is_open() ? reopen() : MCS_OK;
}

int MCSocket::set_loop(uint8_t loop) {
    if (loop > 1) {
        log_line(std::string("invalid parameter \"") + static_cast<char>(loop) + "\" for set_loop()");
        return MCS_FAILED;
    }
    loop_ = loop;
    return is_open() ? reopen() : MCS_OK;
}

int MCSocket::set_reuse(int reuse) {
    if (reuse != 0 && reuse != 1) {
        log_line("invalid parameter \"" + std::to_string(reuse) + "\" for set_reuse()");
        return MCS_FAILED;
    }
    reuse_ = reuse;
    return is_open() ? reopen() : MCS_OK;
}

int MCSocket::set_join(const McastJoin& join) {
    join_ = join;
    return is_open() ? reopen() : MCS_OK;
}

int MCSocket::open(const std::string& address, int port, uint8_t ttl, uint8_t loop, int reuse,
                   const McastJoin& join) {
    if (is_open()) return MCS_FAILED;
    join_ = join;
    return open(address, port, ttl, loop, reuse);
}

int MCSocket::open(const std::string& address, int port, uint8_t ttl, uint8_t loop, int reuse) {
    if (is_open()) return MCS_FAILED;
    last_error_.clear();
    if (set_ipaddr(address) < 0 || set_port(port) < 0 || set_ttl(ttl) < 0 || set_loop(loop) < 0 ||
        set_reuse(reuse) < 0)
        return MCS_FAILED;
    sockaddr_storage group{};
    // A name that does not resolve is reported by the sides below.
    if (resolve(&group) == MCS_OK) {
        const std::string why = McastAddress::join_problem(group, join_);
        if (!why.empty()) {
            last_error_ = "MCSocket::open(): " + address + ": " + why;
            log_line(last_error_);
            return MCS_FAILED;
        }
    }
    if (open_read() == 1 && open_write() == 1) {
        state_ = MCS_OPEN;
        close_read();
        close_write();
        return MCS_OK;
    }
    close();
    return MCS_FAILED;
}

int MCSocket::open(const std::string& address, int port, uint8_t ttl, uint8_t loop) {
    return open(address, port, ttl, loop, reuse_);
}
int MCSocket::open(const std::string& address, int port, uint8_t ttl) { return open(address, port, ttl, loop_); }
int MCSocket::open(const std::string& address, int port) { return open(address, port, ttl_); }
int MCSocket::open(const std::string& address) { return open(address, port_); }
int MCSocket::open() { return open(std::string(address_)); }

int MCSocket::reopen() {
    if (!is_open()) return MCS_FAILED;
    close();
    return open(std::string(address_), port_, ttl_, loop_, reuse_);
}

int MCSocket::resolve(sockaddr_storage* out) const {
    if (!McastAddress::resolve(address_, AF_UNSPEC, out)) {
        log_errno("invalid hostname:");
        return MCS_FAILED;
    }
    return MCS_OK;
}

// Joins the group on the receiving socket: one (S,G) join per source, or
// one (*,G) join; the joins are noted so that close_read leaves them the
// same way. An IPv4 any-source join without an interface is the old
// IP_ADD_MEMBERSHIP on the default interface.
int MCSocket::join_groups(int fd, const sockaddr_storage& group, std::vector<sockaddr_storage>* joined) {
    const int level = group.ss_family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
    joined->clear();
    if (join_.sources.empty()) {
        joined_with_filter_calls_ = group.ss_family == AF_INET6 || ifindex_ != 0;
        if (!joined_with_filter_calls_) {
            ip_mreq mreq{};
            mreq.imr_multiaddr = v4(group);
            mreq.imr_interface.s_addr = htonl(INADDR_ANY);
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) return MCS_FAILED;
        } else {
            group_req req{};
            req.gr_interface = ifindex_;
            std::memcpy(&req.gr_group, &group, length_of(group));
            if (setsockopt(fd, level, MCAST_JOIN_GROUP, &req, sizeof req) < 0) return MCS_FAILED;
        }
        joined->push_back(sockaddr_storage{});
        return MCS_OK;
    }
    joined_with_filter_calls_ = true;
    for (const std::string& text : join_.sources) {
        sockaddr_storage source{};
        McastAddress::parse_numeric(text, &source);  // checked by open
        group_source_req req{};
        req.gsr_interface = ifindex_;
        std::memcpy(&req.gsr_group, &group, length_of(group));
        std::memcpy(&req.gsr_source, &source, length_of(source));
        if (setsockopt(fd, level, MCAST_JOIN_SOURCE_GROUP, &req, sizeof req) < 0) return MCS_FAILED;
        joined->push_back(source);
    }
    return MCS_OK;
}

void MCSocket::leave_groups(int fd, std::vector<sockaddr_storage>* joined) {
    const sockaddr_storage& group = joined_group_;
    const int level = group.ss_family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
    for (const sockaddr_storage& source : *joined) {
        if (source.ss_family == 0) {
            group_req req{};
            req.gr_interface = ifindex_;
            std::memcpy(&req.gr_group, &group, length_of(group));
            setsockopt(fd, level, MCAST_LEAVE_GROUP, &req, sizeof req);
        } else {
            group_source_req req{};
            req.gsr_interface = ifindex_;
            std::memcpy(&req.gsr_group, &group, length_of(group));
            std::memcpy(&req.gsr_source, &source, length_of(source));
            setsockopt(fd, level, MCAST_LEAVE_SOURCE_GROUP, &req, sizeof req);
        }
    }
    joined->clear();
}

// The interface the sending socket sends its multicast datagrams from.
int MCSocket::set_send_interface(int fd, const sockaddr_storage& group) {
    if (ifindex_ == 0) return MCS_OK;
    if (group.ss_family == AF_INET6) {
        int index = static_cast<int>(ifindex_);
        return setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) < 0 ? -1 : 1;
    }
    ip_mreqn mreq{};
    mreq.imr_ifindex = static_cast<int>(ifindex_);
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) < 0 ? -1 : 1;
}

int MCSocket::open_read() {
    sockaddr_storage group{};
    if (resolve(&group) < 0) return MCS_FAILED;
    family_ = group.ss_family;
    ifindex_ = McastAddress::interface_index(join_.iface);
    const bool six = family_ == AF_INET6;
    int fd = ::socket(family_, SOCK_DGRAM, 0);
    if (fd < 0) {
        log_errno("can't open socket mcs_read");
        return MCS_FAILED;
    }
    if (six) {
        // IPv4 datagrams to the same port are not this medium's.
        int only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    // As before, an IPv4 socket of a dotted-quad address sets the multicast
    // options even for a unicast one.
    if (six ? joins(group, multicast_) : multicast_ != 0) {
        if (joins(group, multicast_)) {
            if (!set_multicast_hops(fd, six, ttl_))
                return give_up(fd, six ? "mcs_read: setsockopt hop limit" : "mcs_read: setsockopt ttl");
            if (join_groups(fd, group, &joined_sources_) < 0)
                return give_up(fd, six ? "mcs_read: setsockopt join (IPv6)" : "mcs_read: setsockopt ip_add_membership");
            joined_group_ = group;
            // Deliver only the groups this socket joined, not every group
            // some other socket of this host joined on the same port.
            int all = 0;
            if (six) {
#ifdef IPV6_MULTICAST_ALL
                setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &all, sizeof all);
#endif
            } else {
                setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all);
            }
        }
        if (six) {
            unsigned loop = loop_;
            if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) < 0)
                return give_up(fd, "mcs_read: setsockopt multicastloop");
        } else {
            unsigned char loop = loop_;
            if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0)
                return give_up(fd, "mcs_read: setsockopt multicastloop");
        }
    }
    int reuse = reuse_;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0)
        return give_up(fd, "mcs_read: setsockopt reuseaddr");
    int rcvbuf = kReceiveBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);  // best effort
    // Every datagram received then carries the count of datagrams the
    // kernel dropped on this socket because its buffer was full.
    int ovfl = 1;
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &ovfl, sizeof ovfl);  // best effort
    kernel_drops_ = 0;
    sockaddr_storage local{};
    if (six) {
        auto& l6 = reinterpret_cast<sockaddr_in6&>(local);
        l6.sin6_family = AF_INET6;
        l6.sin6_addr = in6addr_any;
        l6.sin6_port = htons(static_cast<uint16_t>(port_));
    } else {
        auto& l4 = reinterpret_cast<sockaddr_in&>(local);
        l4.sin_family = AF_INET;
        l4.sin_addr.s_addr = htonl(INADDR_ANY);
        l4.sin_port = htons(static_cast<uint16_t>(port_));
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), length_of(local)) < 0) return give_up(fd, "bind mcs_read");
    receive_fd_ = fd;
    FD_ZERO(&receive_set_);
    if (fd < FD_SETSIZE) FD_SET(fd, &receive_set_);
    receive_open_ = 1;
    return MCS_OK;
}

int MCSocket::open_write() {
    sockaddr_storage group{};
    if (resolve(&group) < 0) return MCS_FAILED;
    family_ = group.ss_family;
    ifindex_ = McastAddress::interface_index(join_.iface);
    const bool six = family_ == AF_INET6;
    int fd = ::socket(family_, SOCK_DGRAM, 0);
    if (fd < 0) {
        log_errno("can't open socket mcs_write");
        return MCS_FAILED;
    }
    if (joins(group, multicast_)) {
        if (!set_multicast_hops(fd, six, ttl_))
            return give_up(fd, six ? "mcs_write: setsockopt hop limit" : "mcs_write: setsockopt ttl");
        if (set_send_interface(fd, group) < 0) return give_up(fd, "mcs_write: setsockopt multicast interface");
        // The sending side of an IPv4 any-source group has always joined
        // it too; source-specific and IPv6 groups are joined by the
        // receiving side only.
        if (!six && join_.sources.empty()) {
            ip_mreqn mreq{};
            mreq.imr_multiaddr = v4(group);
            mreq.imr_address.s_addr = htonl(INADDR_ANY);
            mreq.imr_ifindex = static_cast<int>(ifindex_);
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0)
                return give_up(fd, "mcs_write: setsockopt ip_add_membership");
        }
    }
    sockaddr_storage peer = group;
    if (six) {
        auto& p6 = reinterpret_cast<sockaddr_in6&>(peer);
        p6.sin6_port = htons(static_cast<uint16_t>(port_));
        // Link-local groups are reached through the named interface.
        p6.sin6_scope_id = ifindex_;
    } else {
        reinterpret_cast<sockaddr_in&>(peer).sin_port = htons(static_cast<uint16_t>(port_));
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), length_of(peer)) < 0) return give_up(fd, "connect mcs_write");
    send_fd_ = fd;
    send_open_ = 1;
    return MCS_OK;
}

std::unique_ptr<loop::FileHandler>& MCSocket::handler_of(int fd) {
    return fd == receive_fd_ ? receive_handler_ : send_handler_;
}

void MCSocket::unregister(int fd) {
    if (fd >= 0) handler_of(fd).reset();
}

void MCSocket::register_fd(int fd, int mask) {
    handler_of(fd) = std::make_unique<loop::FileHandler>(fd, mask, [this](int m) { event_handler(this, m); });
}

int MCSocket::close_read() {
    if (receive_open_) {
        unregister(receive_fd_);  // before close: a dead descriptor would keep firing
        // Joins made with the source-filter calls are left the same way;
        // the old IPv4 membership ends with the descriptor, as it always did.
        if (joined_with_filter_calls_)
            leave_groups(receive_fd_, &joined_sources_);
        joined_sources_.clear();
        joined_with_filter_calls_ = false;
        ::close(receive_fd_);
        receive_fd_ = -1;
        receive_open_ = 0;
        batch_.clear();  // datagrams of a closed socket are gone, as in the kernel
        batch_short_ = false;
        batch_rest_timer_.cancel();
        receive_mask_ = 0;
        FD_ZERO(&receive_set_);
    }
    return MCS_OK;
}

int MCSocket::close_write() {
    if (send_open_) {
        unregister(send_fd_);
        ::close(send_fd_);
        send_fd_ = -1;
        send_open_ = 0;
        send_mask_ = 0;
    }
    return MCS_OK;
}

int MCSocket::close() {
    deactivate_read_hdlr();
    deactivate_write_hdlr();
    deactivate_exception_hdlr();
    FD_ZERO(&receive_set_);
    close_write();
    close_read();
    state_ = MCS_CLOSED;
    return MCS_OK;
}

int MCSocket::mcs_send(const char* buffer, int length) {
    if (!is_open()) return MCS_FAILED;
    if (!send_open_ && open_write() < 0) return MCS_FAILED;
    return static_cast<int>(::send(send_fd_, buffer, static_cast<size_t>(length), 0));
}

int MCSocket::mcs_recv(char* buffer, int length, sockaddr_in* from) {
    if (!is_open()) return MCS_FAILED;
    if (!receive_open_ && open_read() < 0) return MCS_FAILED;
    if (!batch_.empty()) {
        // Datagrams a batch read earlier come first, cut to the buffer as
        // recvfrom() cuts them.
        ssize_t n = receive(buffer, static_cast<size_t>(length < 0 ? 0 : length), from);
        return static_cast<int>(std::min<ssize_t>(n, length));
    }
    socklen_t len = sizeof last_sender_;
    sockaddr_storage sender{};
    ssize_t n =
        ::recvfrom(receive_fd_, buffer, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&sender), &len);
    if (n >= 0) {
        last_sender_ = sender;
        fold_sender(sender, from);
    }
    return static_cast<int>(n);
}

ssize_t MCSocket::receive(char* buffer, size_t length, sockaddr_in* from) {
    if (!receive_open_) return -1;
    if (batch_.empty()) {
        // A batch that came back short emptied the kernel's queue: the reader
        // has had all there was, without asking the kernel once more. What
        // arrived since makes the descriptor readable for the next round.
        if (batch_short_) {
            batch_short_ = false;
            return -1;
        }
        int n = batch_.fill(receive_fd_);
        if (n <= 0) {
            batch_rest_timer_.cancel();  // all taken
            return -1;
        }
        batch_short_ = n < static_cast<int>(ReceiveBatch::kCapacity);
    }
    ReceiveBatch::Datagram d = batch_.take();
    std::memcpy(buffer, d.data, std::min({length, d.length, ReceiveBatch::kSlotBytes}));
    last_sender_ = *d.sender;
    fold_sender(*d.sender, from);
    if (d.has_drop_count) kernel_drops_ = d.drop_count;
    // The rest of a batch waits in this process, where the kernel's
    // readiness does not see it: a timer brings it to the handler if the
    // handler stops before taking it. Once all is taken the timer has nothing
    // to bring, and left armed it would cost the loop a round of its own.
    if (!batch_.empty()) {
        if (!batch_rest_timer_.is_active()) batch_rest_timer_.msched(0);
    } else if (batch_rest_timer_.is_active()) {
        batch_rest_timer_.cancel();
    }
    return static_cast<ssize_t>(d.length);
}

void MCSocket::serve_batch_rest() {
    if (!batch_.empty() && read_hdlr_active()) handle(READ);
}

int MCSocket::write_str(const std::string& text) {
    if (!is_open()) return MCS_FAILED;
    if (!send_open_ && open_write() < 0) return MCS_FAILED;
    size_t n = text.size() + 1;  // the terminating NUL travels too
    if (n > 0xFFFF) return MCS_FAILED;
    unsigned char len[2] = {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xFF)};
    ssize_t a = ::send(send_fd_, len, 2, 0);
    if (a < 0) return MCS_FAILED;
    ssize_t b = ::send(send_fd_, text.c_str(), n, 0);
    if (b < 0) return MCS_FAILED;
    return static_cast<int>(a + b);
}

int MCSocket::read_str(std::string* text) {
    if (!is_open()) return MCS_FAILED;
    if (!receive_open_ && open_read() < 0) return MCS_FAILED;
    // poll, not select: a descriptor above FD_SETSIZE has no place in an
    // fd_set (a program with many media has such descriptors).
    pollfd ready{receive_fd_, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return 0;
    unsigned char len[2];
    ssize_t a = ::recv(receive_fd_, len, 2, 0);
    if (a != 2) return MCS_FAILED;
    size_t n = (static_cast<size_t>(len[0]) << 8) | len[1];
    std::vector<char> buf(n + 1, '\0');
    ssize_t b = ::recv(receive_fd_, buf.data(), n, 0);
    if (b < 0) return MCS_FAILED;
    text->assign(buf.data(), strnlen(buf.data(), static_cast<size_t>(b)));
    return static_cast<int>(a + b);
}

bool MCSocket::read_hdlr_active() const { return (receive_mask_ & TCL_READABLE) != 0; }
bool MCSocket::write_hdlr_active() const { return (send_mask_ & TCL_WRITABLE) != 0; }
bool MCSocket::exception_hdlr_active() const {
    return (receive_mask_ & TCL_EXCEPTION) != 0 && (send_mask_ & TCL_EXCEPTION) != 0;
}

int MCSocket::activate_read_hdlr() {
    if (!is_open() || read_hdlr_active()) return MCS_FAILED;
    if (!receive_open_ && open_read() < 0) return MCS_FAILED;
    unregister(receive_fd_);
    receive_mask_ |= TCL_READABLE;
    register_fd(receive_fd_, receive_mask_);
    return MCS_OK;
}

int MCSocket::activate_write_hdlr() {
    if (write_hdlr_active()) return MCS_FAILED;
    if (!send_open_ && open_write() < 0) return MCS_FAILED;
    unregister(send_fd_);
    send_mask_ |= TCL_WRITABLE;
    register_fd(send_fd_, send_mask_);
    return MCS_OK;
}

int MCSocket::activate_exception_hdlr() {
    if (!is_open() || exception_hdlr_active()) return MCS_FAILED;
    if (!receive_open_ && open_read() < 0) return MCS_FAILED;
    if (!send_open_ && open_write() < 0) return MCS_FAILED;
    unregister(receive_fd_);
    unregister(send_fd_);
    receive_mask_ |= TCL_EXCEPTION;
    send_mask_ |= TCL_EXCEPTION;
    register_fd(receive_fd_, receive_mask_);
    register_fd(send_fd_, send_mask_);
    return MCS_OK;
}

int MCSocket::deactivate_read_hdlr() {
    if (!is_open() || !read_hdlr_active()) return MCS_FAILED;
    if (receive_open_) {
        unregister(receive_fd_);
        receive_mask_ &= ~TCL_READABLE;
        if (receive_mask_ != 0)
            register_fd(receive_fd_, receive_mask_);
        else
            close_read();  // leaves the group
    }
    return MCS_OK;
}

int MCSocket::deactivate_write_hdlr() {
    if (!is_open() || !write_hdlr_active()) return MCS_FAILED;
    if (send_open_) {
        unregister(send_fd_);
        send_mask_ &= ~TCL_WRITABLE;
        if (send_mask_ != 0) register_fd(send_fd_, send_mask_);
    }
    return MCS_OK;
}

int MCSocket::deactivate_exception_hdlr() {
    if (!is_open() || !exception_hdlr_active()) return MCS_FAILED;
    if (receive_open_) {
        unregister(receive_fd_);
        receive_mask_ &= ~TCL_EXCEPTION;
        if (receive_mask_ != 0) register_fd(receive_fd_, receive_mask_);
    }
    if (send_open_) {
        unregister(send_fd_);
        send_mask_ &= ~TCL_EXCEPTION;
        if (send_mask_ != 0) register_fd(send_fd_, send_mask_);
    }
    return MCS_OK;
}

void MCSocket::event_handler(void* socket, int mask) {
    auto* s = static_cast<MCSocket*>(socket);
    if (mask & TCL_READABLE) {
        s->batch_short_ = false;  // the kernel has datagrams again
        s->handle(READ);
    }
    if (mask & TCL_WRITABLE) s->handle(WRITE);
    if (mask & TCL_EXCEPTION) s->handle(EXCEPTION);
}

void MCSocket::handle(eventtype e) {
    static const char* const names[] = {"READ", "WRITE", "EXCEPTION"};
    log_line(std::string("MCSocket::handle(") + names[e] + ")");
}
