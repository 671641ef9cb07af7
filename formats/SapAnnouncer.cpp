/*
 * Keeps one UDP socket connected to a SAP group and sends the stored description through it as
 * announcements until stop() sends a deletion and closes it. start() fixes the text, the origin
 * address and the message id hash once, and announce() and stop() reuse them. A new text therefore
 * needs a new start(), which first stops the one running.
 */
#include "formats/SapAnnouncer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "formats/SapPacket.h"

SapAnnouncer::~SapAnnouncer() { stop(); }

std::string SapAnnouncer::group_for(const SessionDescription& session) {
    // A session with no media uses the global group.
    if (session.media.empty()) return SapPacket::kGlobalGroup;
    for (const MediaDescription& m : session.media)
        if (m.ipv6 || m.group.rfind("239.", 0) != 0) return SapPacket::kGlobalGroup;
    return SapPacket::kAdminLocalGroup;
}

std::string SapAnnouncer::start(const std::string& sdp, const std::string& group, uint16_t port, int ttl) {
    stop();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, group.c_str(), &a.sin_addr) != 1 || !IN_MULTICAST(ntohl(a.sin_addr.s_addr)))
        return group + " is not an IPv4 multicast group";
    // A longer text could not fit in one datagram together with the SAP header.
    if (sdp.size() > 60000) return "the description is too long for one datagram";
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("no socket: ") + std::strerror(errno);
    // The TTL is clamped to one byte: 300 becomes 255 and -1 becomes 0.
    const unsigned char t = static_cast<unsigned char>(ttl < 0 ? 0 : ttl > 255 ? 255 : ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t);
    // connect() fixes the destination and lets the kernel choose the source
    // address, which the announcement names as its origin.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        return "cannot send to " + group + ":" + std::to_string(port) + ": " + why;
    }
    sockaddr_in self{};
    socklen_t len = sizeof self;
    // If getsockname fails or reports no address, the origin falls back to the loopback text.
    char text[INET_ADDRSTRLEN] = "127.0.0.1";
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.sin_addr.s_addr != 0)
        inet_ntop(AF_INET, &self.sin_addr, text, sizeof text);
    fd_ = fd;
    sdp_ = sdp;
    origin_ = text;
    // The message id hash names this text; an announcement of another text
    // is another message.
    uint32_t h = 2166136261u;
    // This is 32-bit FNV-1a over the text, folded to 16 bits by XOR-ing its halves.
    for (unsigned char c : sdp) h = (h ^ c) * 16777619u;
    hash_ = static_cast<uint16_t>((h >> 16) ^ (h & 0xffff));
    // The socket is kept only if the first announcement goes out. Otherwise it is closed and
    // active() stays false.
    if (!send(false)) {
        const std::string why = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return "cannot send to " + group + ":" + std::to_string(port) + ": " + why;
    }
    return "";
}

bool SapAnnouncer::send(bool deletion) {
    if (fd_ < 0) return false;
    const std::string p = SapPacket::build(deletion, hash_, origin_, sdp_);
    // A short send counts as a failure. sent_ counts only complete packets.
    if (::send(fd_, p.data(), p.size(), 0) != static_cast<ssize_t>(p.size())) return false;
    ++sent_;
    return true;
}

bool SapAnnouncer::announce() { return send(false); }

void SapAnnouncer::stop() {
    if (fd_ < 0) return;
    // The deletion's result is ignored and the socket is closed regardless.
    send(true);
    ::close(fd_);
    fd_ = -1;
}
