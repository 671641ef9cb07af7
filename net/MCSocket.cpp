#include "net/MCSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <tcl.h>

namespace {
bool is_class_d(in_addr a) { return (ntohl(a.s_addr) & 0xF0000000u) == 0xE0000000u; }

// Closes a descriptor that failed half-way through being set up.
int give_up(int fd, const char* what) {
    std::perror(what);
    ::close(fd);
    return -1;
}
}  // namespace

MCSocket::MCSocket() { FD_ZERO(&receive_set_); }

MCSocket::~MCSocket() { close(); }

int MCSocket::set_ipaddr(const std::string& address) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    int n = std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    multicast_ = 0;
    if (n >= 1 && a > 223) {
        auto refuse = [&](const std::string& why) {
            std::fprintf(stderr, "MCSocket:set_ipaddr(): %s is not a valid multicast address (because %s\n",
                         address.c_str(), why.c_str());
            return -1;
        };
        if ((a & 0xE0) != 0xE0) return refuse(std::to_string(a) + "&0xE0!=0xE0)");
        if ((a & 0x10) != 0) return refuse(std::to_string(a) + "&0x10!=0)");
        for (unsigned v : {b, c, d})
            if (v > 255) return refuse(std::to_string(v) + "not between 0 and 255)");
        if (b + c == 0) return refuse(std::to_string(b) + "+" + std::to_string(c) + "==0)");
        multicast_ = 1;
    }
    address_ = address;
    return is_open() ? reopen() : 1;
}

int MCSocket::set_port(int port) {
    port_ = port;
    return is_open() ? reopen() : 1;
}

int MCSocket::set_ttl(uint8_t ttl) {
    ttl_ = ttl;
    return is_open() ? reopen() : 1;
}

int MCSocket::set_loop(uint8_t loop) {
    if (loop > 1) {
        std::fprintf(stderr, "invalid parameter \"%c\" for set_loop()\n", loop);
        return -1;
    }
    loop_ = loop;
    return is_open() ? reopen() : 1;
}

int MCSocket::set_reuse(int reuse) {
    if (reuse != 0 && reuse != 1) {
        std::fprintf(stderr, "invalid parameter \"%d\" for set_reuse()\n", reuse);
        return -1;
    }
    reuse_ = reuse;
    return is_open() ? reopen() : 1;
}

int MCSocket::open(const std::string& address, int port, uint8_t ttl, uint8_t loop, int reuse) {
    if (is_open()) return -1;
    if (set_ipaddr(address) < 0 || set_port(port) < 0 || set_ttl(ttl) < 0 || set_loop(loop) < 0 ||
        set_reuse(reuse) < 0)
        return -1;
    if (open_read() == 1 && open_write() == 1) {
        state_ = MCS_OPEN;
        close_read();
        close_write();
        return 1;
    }
    close();
    return -1;
}

int MCSocket::open(const std::string& address, int port, uint8_t ttl, uint8_t loop) {
    return open(address, port, ttl, loop, reuse_);
}
int MCSocket::open(const std::string& address, int port, uint8_t ttl) { return open(address, port, ttl, loop_); }
int MCSocket::open(const std::string& address, int port) { return open(address, port, ttl_); }
int MCSocket::open(const std::string& address) { return open(address, port_); }
int MCSocket::open() { return open(std::string(address_)); }

int MCSocket::reopen() {
    if (!is_open()) return -1;
    close();
    return open(std::string(address_), port_, ttl_, loop_, reuse_);
}

int MCSocket::resolve(in_addr* out) const {
    if (inet_aton(address_.c_str(), out) != 0) return 1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(address_.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        std::perror("invalid hostname:");
        return -1;
    }
    *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 1;
}

int MCSocket::open_read() {
    in_addr group{};
    if (resolve(&group) < 0) return -1;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("can't open socket mcs_read");
        return -1;
    }
    if (multicast_) {
        if (is_class_d(group)) {
            unsigned char ttl = ttl_;
            if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0)
                return give_up(fd, "mcs_read: setsockopt ttl");
            ip_mreq mreq{};
            mreq.imr_multiaddr = group;
            mreq.imr_interface.s_addr = htonl(INADDR_ANY);
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0)
                return give_up(fd, "mcs_read: setsockopt ip_add_membership");
            // Deliver only the groups this socket joined, not every group
            // some other socket of this host joined on the same port.
            int all = 0;
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all);
        }
        unsigned char loop = loop_;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0)
            return give_up(fd, "mcs_read: setsockopt multicastloop");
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
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return give_up(fd, "bind mcs_read");
    receive_fd_ = fd;
    FD_ZERO(&receive_set_);
    FD_SET(fd, &receive_set_);
    receive_open_ = 1;
    return 1;
}

int MCSocket::open_write() {
    in_addr group{};
    if (resolve(&group) < 0) return -1;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("can't open socket mcs_write");
        return -1;
    }
    if (multicast_ && is_class_d(group)) {
        unsigned char ttl = ttl_;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0)
            return give_up(fd, "mcs_write: setsockopt ttl");
        ip_mreq mreq{};
        mreq.imr_multiaddr = group;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0)
            return give_up(fd, "mcs_write: setsockopt ip_add_membership");
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr = group;
    peer.sin_port = htons(static_cast<uint16_t>(port_));
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) return give_up(fd, "connect mcs_write");
    send_fd_ = fd;
    send_open_ = 1;
    return 1;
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
        ::close(receive_fd_);
        receive_fd_ = -1;
        receive_open_ = 0;
        receive_mask_ = 0;
        FD_ZERO(&receive_set_);
    }
    return 1;
}

int MCSocket::close_write() {
    if (send_open_) {
        unregister(send_fd_);
        ::close(send_fd_);
        send_fd_ = -1;
        send_open_ = 0;
        send_mask_ = 0;
    }
    return 1;
}

int MCSocket::close() {
    deactivate_read_hdlr();
    deactivate_write_hdlr();
    deactivate_exception_hdlr();
    FD_ZERO(&receive_set_);
    close_write();
    close_read();
    state_ = MCS_CLOSED;
    return 1;
}

int MCSocket::mcs_send(const char* buffer, int length) {
    if (!is_open()) return -1;
    if (!send_open_ && open_write() < 0) return -1;
    return static_cast<int>(::send(send_fd_, buffer, static_cast<size_t>(length), 0));
}

int MCSocket::mcs_recv(char** buffer, int length, sockaddr_in* from) {
    if (!is_open()) return -1;
    if (!receive_open_ && open_read() < 0) return -1;
    socklen_t len = sizeof(sockaddr_in);
    sockaddr_in ignored{};
    sockaddr_in* src = from != nullptr ? from : &ignored;
    return static_cast<int>(
        ::recvfrom(receive_fd_, *buffer, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(src), &len));
}

ssize_t MCSocket::receive(char* buffer, size_t length, sockaddr_in* from) {
    if (!receive_open_) return -1;
    iovec iov{buffer, length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = from != nullptr ? sizeof *from : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(receive_fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            uint32_t drops = 0;
            std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
            kernel_drops_ = drops;
        }
    }
    return n;
}

int MCSocket::write_str(const std::string& text) {
    if (!is_open()) return -1;
    if (!send_open_ && open_write() < 0) return -1;
    size_t n = text.size() + 1;  // the terminating NUL travels too
    if (n > 0xFFFF) return -1;
    unsigned char len[2] = {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xFF)};
    ssize_t a = ::send(send_fd_, len, 2, 0);
    if (a < 0) return -1;
    ssize_t b = ::send(send_fd_, text.c_str(), n, 0);
    if (b < 0) return -1;
    return static_cast<int>(a + b);
}

int MCSocket::read_str(std::string* text) {
    if (!is_open()) return -1;
    if (!receive_open_ && open_read() < 0) return -1;
    fd_set ready = receive_set_;
    timeval zero = zero_timeout_;
    if (select(receive_fd_ + 1, &ready, nullptr, nullptr, &zero) <= 0) return 0;
    unsigned char len[2];
    ssize_t a = ::recv(receive_fd_, len, 2, 0);
    if (a != 2) return -1;
    size_t n = (static_cast<size_t>(len[0]) << 8) | len[1];
    std::vector<char> buf(n + 1, '\0');
    ssize_t b = ::recv(receive_fd_, buf.data(), n, 0);
    if (b < 0) return -1;
    text->assign(buf.data(), strnlen(buf.data(), static_cast<size_t>(b)));
    return static_cast<int>(a + b);
}

bool MCSocket::read_hdlr_active() const { return (receive_mask_ & TCL_READABLE) != 0; }
bool MCSocket::write_hdlr_active() const { return (send_mask_ & TCL_WRITABLE) != 0; }
bool MCSocket::exception_hdlr_active() const {
    return (receive_mask_ & TCL_EXCEPTION) != 0 && (send_mask_ & TCL_EXCEPTION) != 0;
}

int MCSocket::activate_read_hdlr() {
    if (!is_open() || read_hdlr_active()) return -1;
    if (!receive_open_ && open_read() < 0) return -1;
    unregister(receive_fd_);
    receive_mask_ |= TCL_READABLE;
    register_fd(receive_fd_, receive_mask_);
    return 1;
}

int MCSocket::activate_write_hdlr() {
    if (write_hdlr_active()) return -1;
    if (!send_open_ && open_write() < 0) return -1;
    unregister(send_fd_);
    send_mask_ |= TCL_WRITABLE;
    register_fd(send_fd_, send_mask_);
    return 1;
}

int MCSocket::activate_exception_hdlr() {
    if (!is_open() || exception_hdlr_active()) return -1;
    if (!receive_open_ && open_read() < 0) return -1;
    if (!send_open_ && open_write() < 0) return -1;
    unregister(receive_fd_);
    unregister(send_fd_);
    receive_mask_ |= TCL_EXCEPTION;
    send_mask_ |= TCL_EXCEPTION;
    register_fd(receive_fd_, receive_mask_);
    register_fd(send_fd_, send_mask_);
    return 1;
}

int MCSocket::deactivate_read_hdlr() {
    if (!is_open() || !read_hdlr_active()) return -1;
    if (receive_open_) {
        unregister(receive_fd_);
        receive_mask_ &= ~TCL_READABLE;
        if (receive_mask_ != 0)
            register_fd(receive_fd_, receive_mask_);
        else
            close_read();  // leaves the group
    }
    return 1;
}

int MCSocket::deactivate_write_hdlr() {
    if (!is_open() || !write_hdlr_active()) return -1;
    if (send_open_) {
        unregister(send_fd_);
        send_mask_ &= ~TCL_WRITABLE;
        if (send_mask_ != 0) register_fd(send_fd_, send_mask_);
    }
    return 1;
}

int MCSocket::deactivate_exception_hdlr() {
    if (!is_open() || !exception_hdlr_active()) return -1;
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
    return 1;
}

void MCSocket::event_handler(void* socket, int mask) {
    auto* s = static_cast<MCSocket*>(socket);
    if (mask & TCL_READABLE) s->handle(READ);
    if (mask & TCL_WRITABLE) s->handle(WRITE);
    if (mask & TCL_EXCEPTION) s->handle(EXCEPTION);
}

void MCSocket::handle(eventtype e) {
    static const char* const names[] = {"READ", "WRITE", "EXCEPTION"};
    std::fprintf(stderr, "MCSocket::handle(%s)\n", names[e]);
}
