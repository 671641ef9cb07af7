/*
 * Reads a capture file through the dynamically loaded pcap library and hands every UDP datagram
 * found in it to a callback. read() checks the link type, then sends each frame through frame(),
 * which strips the link header and passes the IP packet to ipv4() or ipv6(); both end in udp(),
 * which calls the callback stored in each_. IPv4 fragments are collected in pending_ by fragment()
 * until the datagram is whole, and every frame that is dropped is counted in counts_ as truncated,
 * malformed, not UDP or an incomplete fragment. link_type_, each_ and pending_ are set by read()
 * and used by the helpers only while its loop runs.
 */
#include "formats/CaptureReader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>

#include "formats/ByteReader.h"
#include "formats/PcapLibrary.h"

#ifndef DLT_LINUX_SLL2
// The Linux cooked capture v2 link type, for pcap headers that do not define it.
#define DLT_LINUX_SLL2 276
#endif

namespace {

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherIpv6 = 0x86dd;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88a8;
constexpr uint8_t kProtoUdp = 17;

// The handle is closed through the loaded library, since the program does not link libpcap's
// functions directly.
struct PcapCloser {
    const PcapLibrary* pcap;
    void operator()(pcap_t* p) const {
        if (p != nullptr) pcap->close(p);
    }
};

std::string v4_text(uint32_t host_order) {
    in_addr a;
    a.s_addr = htonl(host_order);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The network protocol of a BSD loopback family value (written in the
// capturing host's byte order for the null link type).
int family_of(uint32_t v) {
    // 2 is the IPv4 family value; 24, 28 and 30 are the IPv6 values of different BSD systems.
    if (v == 2) return 4;
    if (v == 24 || v == 28 || v == 30) return 6;
    return 0;
}

int family_of_ethertype(uint16_t t) {
    if (t == kEtherIpv4) return 4;
    if (t == kEtherIpv6) return 6;
    return 0;
}

}  // namespace

std::string CaptureReader::read(const std::string& file, const std::function<void(const UdpDatagram&)>& each) {
    std::string missing;
    const PcapLibrary* pcap = PcapLibrary::get(&missing);
    if (pcap == nullptr) return "cannot read the capture: " + missing;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    // Microsecond precision makes tv_usec below hold microseconds whatever precision the file was
    // written in.
    std::unique_ptr<pcap_t, PcapCloser> p(
        pcap->open_offline_with_tstamp_precision(file.c_str(), PCAP_TSTAMP_PRECISION_MICRO, errbuf), PcapCloser{pcap});
    if (!p) return std::string("cannot read the capture: ") + errbuf;
    link_type_ = pcap->datalink(p.get());
    // Only the link types that frame() knows how to strip are accepted; any other ends the read
    // with an error before a packet is delivered.
    switch (link_type_) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
        break;
    default: {
        const char* name = pcap->datalink_val_to_name(link_type_);
        return "the capture's link type " + std::to_string(link_type_) + " (" + (name ? name : "unknown") +
               ") is not supported";
    }
    }
    // The callback is borrowed only for the loop and cleared at its end.
    each_ = &each;
    std::string error;
    while (true) {
        struct pcap_pkthdr* h = nullptr;
        const u_char* data = nullptr;
        int rc = pcap->next_ex(p.get(), &h, &data);
        if (rc == PCAP_ERROR_BREAK) break;  // end of the file
        // Any other result ends the read; the datagrams already delivered stand, and the error
        // says after how many frames.
        if (rc != 1) {
            error = std::string("the capture is damaged after ") + std::to_string(counts_.frames) +
                    " packets: " + pcap->geterr(p.get());
            break;
        }
        ++counts_.frames;
        const uint64_t t = static_cast<uint64_t>(h->ts.tv_sec) * 1000000u + static_cast<uint64_t>(h->ts.tv_usec);
        frame(t, data, h->caplen, h->len);
    }
    // Datagrams whose fragments never all came are counted and dropped; read() itself does not
    // reset counts_.
    counts_.fragments_incomplete += pending_.size();
    pending_.clear();
    each_ = nullptr;
    return error;
}

void CaptureReader::frame(uint64_t t, const uint8_t* data, size_t caplen, size_t len) {
    // When the snapshot length cut the frame, a header that does not fit counts as truncated
    // rather than malformed.
    const bool cut = caplen < len;
    ByteReader in(data, caplen);
    int family = 0;
    bool whole = false;  // the link header was read completely
    uint16_t type = 0;
    uint32_t v = 0;
    switch (link_type_) {
    case DLT_EN10MB:
        // Ethernet: 12 bytes of MAC addresses, then the EtherType; up to two VLAN or QinQ tags are
        // stepped over, 2 bytes of tag control each, then the next type.
        whole = in.skip(12) && in.u16(&type);
        for (int tags = 0; whole && (type == kEtherVlan || type == kEtherQinQ) && tags < 2; ++tags)
            whole = in.skip(2) && in.u16(&type);
        family = family_of_ethertype(type);
        break;
    case DLT_LINUX_SLL:
        // Linux cooked v1: packet type, link type, address length and an 8-byte address (14 bytes)
        // come before the protocol.
        whole = in.skip(14) && in.u16(&type);
        family = family_of_ethertype(type);
        break;
    case DLT_LINUX_SLL2:
        // Linux cooked v2 puts the protocol first, then 18 more header bytes.
        whole = in.u16(&type) && in.skip(18);
        family = family_of_ethertype(type);
        break;
    case DLT_NULL:
        whole = in.u32(&v);
        // The null link type stores the family in the capturing host's order; read big-endian, a
        // little-endian 2 arrives as 0x02000000 and is found after the swap.
        family = family_of(v) != 0 ? family_of(v) : family_of(__builtin_bswap32(v));
        break;
    case DLT_LOOP:
        whole = in.u32(&v);
        family = family_of(v);
        break;
    default: {  // raw IP: the version nibble tells
        uint8_t first = 0;
        // Raw IP has no link header: a separate reader peeks at the version so `in` still points
        // at byte 0.
        ByteReader peek(data, caplen);
        whole = peek.u8(&first);
        family = first >> 4;
        break;
    }
    }
    if (!whole) {
        ++(cut ? counts_.truncated : counts_.malformed);
        return;
    }
    if (family != 4 && family != 6) {
        ++counts_.not_udp;
        return;
    }
    if (family == 4)
        ipv4(t, in.here(), in.remaining(), cut);
    else
        ipv6(t, in.here(), in.remaining(), cut);
}

void CaptureReader::ipv4(uint64_t t, const uint8_t* data, size_t size, bool cut) {
    ByteReader in(data, size);
    uint8_t vihl = 0, tos = 0, ttl = 0, proto = 0;
    uint16_t total = 0, id = 0, frag = 0, sum = 0;
    uint32_t src = 0, dst = 0;
    if (!in.u8(&vihl) || !in.u8(&tos) || !in.u16(&total) || !in.u16(&id) || !in.u16(&frag) || !in.u8(&ttl) ||
        !in.u8(&proto) || !in.u16(&sum) || !in.u32(&src) || !in.u32(&dst)) {
        ++(cut ? counts_.truncated : counts_.malformed);
        return;
    }
    const size_t ihl = static_cast<size_t>(vihl & 0x0f) * 4;
    // Since total must be at least ihl, the size check below also makes sure any IP options were
    // captured.
    if ((vihl >> 4) != 4 || ihl < 20 || total < ihl) {
        ++counts_.malformed;
        return;
    }
    if (total > size) {
        ++(cut ? counts_.truncated : counts_.malformed);
        return;
    }
    if (proto != kProtoUdp) {
        ++counts_.not_udp;
        return;
    }
    // Ethernet pads short frames: the IP total length says where the datagram ends.
    const uint8_t* body = data + ihl;
    const size_t body_size = total - ihl;
    // The low 13 bits give the offset in 8-byte units: frag 0x20B9 means more fragments follow and
    // the offset is 185 x 8 = 1480.
    const bool more = (frag & 0x2000) != 0;
    const size_t offset = static_cast<size_t>(frag & 0x1fff) * 8;
    if (more || offset != 0) {
        fragment(t, src, dst, id, ttl, offset, more, body, body_size);
        return;
    }
    UdpDatagram d;
    d.time_us = t;
    d.source = v4_text(src);
    d.source_v4 = src;
    d.destination = v4_text(dst);
    d.ttl = ttl;
    udp(d, body, body_size);
}

void CaptureReader::fragment(uint64_t t, uint32_t src, uint32_t dst, uint16_t id, int ttl, size_t offset, bool more,
                             const uint8_t* data, size_t size) {
    // Give up the datagrams whose fragments are overdue.
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Timeouts are measured in capture time and only checked when another fragment arrives.
        if (t > it->second.first_us + kFragmentTimeoutUs) {
            it = pending_.erase(it);
            ++counts_.fragments_incomplete;
        } else {
            ++it;
        }
    }
    // The datagram must fit in 65535 bytes less a 20-byte header, and every fragment but the last
    // must be a multiple of 8 bytes.
    if (offset + size > 0xffff - 20 || (more && size % 8 != 0)) {
        ++counts_.malformed;
        return;
    }
    const FragmentKey key(src, dst, id);
    auto it = pending_.find(key);
    if (it == pending_.end()) {
        // Past the limit a new datagram is not tracked at all; its fragment is counted as
        // incomplete.
        if (pending_.size() >= kMaxPending) {
            ++counts_.fragments_incomplete;
            return;
        }
        it = pending_.emplace(key, Pending()).first;
        it->second.first_us = t;
    }
    Pending& p = it->second;
    // Duplicate and overlapping pieces are all kept; the coverage check below tolerates overlap.
    p.pieces.emplace_back(offset, std::string(reinterpret_cast<const char*>(data), size));
    if (offset == 0) p.ttl = ttl;
    if (!more) p.total = offset + size;
    // Until the last fragment has come the length is unknown, so nothing can be complete.
    if (p.total == 0) return;
    // Complete when the pieces cover 0 .. total without a hole.
    std::sort(p.pieces.begin(), p.pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t covered = 0;
    for (const auto& piece : p.pieces) {
        // Example: pieces at 0, 1480 and 2960 of sizes 1480, 1480 and 40 with total 3000 raise
        // covered to 1480, 2960, then 3000; a piece beginning past covered means a hole, so wait.
        if (piece.first > covered) return;
        covered = std::max(covered, piece.first + piece.second.size());
    }
    if (covered < p.total) return;
    std::string whole(p.total, '\0');
    for (const auto& piece : p.pieces) {
        // n trims a piece to the total; a piece that starts at or past the total copies nothing.
        const size_t n = std::min(piece.second.size(), p.total - std::min(p.total, piece.first));
        whole.replace(piece.first, n, piece.second, 0, n);
    }
    UdpDatagram d;
    d.time_us = t;
    d.source = v4_text(src);
    d.source_v4 = src;
    d.destination = v4_text(dst);
    d.ttl = p.ttl;
    pending_.erase(it);
    ++counts_.reassembled;
    // The datagram takes the time of the fragment that completed it, and the TTL of the first one.
    udp(d, reinterpret_cast<const uint8_t*>(whole.data()), whole.size());
}

void CaptureReader::ipv6(uint64_t t, const uint8_t* data, size_t size, bool cut) {
    ByteReader in(data, size);
    uint32_t first = 0;
    uint16_t payload_len = 0;
    uint8_t next = 0, hops = 0;
    const uint8_t* src = nullptr;
    const uint8_t* dst = nullptr;
    if (!in.u32(&first) || !in.u16(&payload_len) || !in.u8(&next) || !in.u8(&hops) || !in.bytes(16, &src) ||
        !in.bytes(16, &dst)) {
        ++(cut ? counts_.truncated : counts_.malformed);
        return;
    }
    if ((first >> 28) != 6) {
        ++counts_.malformed;
        return;
    }
    // The body is limited to payload_len, dropping link padding after the packet.
    if (payload_len > in.remaining()) {
        ++(cut ? counts_.truncated : counts_.malformed);
        return;
    }
    ByteReader body(in.here(), payload_len);
    // Hop-by-hop, routing and destination options are stepped over.
    for (int steps = 0; steps < 8 && (next == 0 || next == 43 || next == 60); ++steps) {
        uint8_t following = 0, len8 = 0;
        if (!body.u8(&following) || !body.u8(&len8) || !body.skip(6 + static_cast<size_t>(len8) * 8)) {
            ++counts_.malformed;
            return;
        }
        next = following;
    }
    // IPv6 fragments (header 44) are counted but not reassembled.
    if (next == 44) {
        ++counts_.ipv6_fragments;
        return;
    }
    if (next != kProtoUdp) {
        ++counts_.not_udp;
        return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    UdpDatagram d;
    d.time_us = t;
    d.ipv6 = true;
    inet_ntop(AF_INET6, src, text, sizeof text);
    d.source = text;
    inet_ntop(AF_INET6, dst, text, sizeof text);
    d.destination = text;
    d.ttl = hops;
    udp(d, body.here(), body.remaining());
}

// The IP layer has checked that `size` bytes were captured: a UDP header
// or length beyond them contradicts the IP header.
void CaptureReader::udp(UdpDatagram d, const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    uint16_t len = 0, sum = 0;
    if (!in.u16(&d.source_port) || !in.u16(&d.destination_port) || !in.u16(&len) || !in.u16(&sum)) {
        ++counts_.malformed;
        return;
    }
    // A UDP length under 8 cannot hold the header; the payload ends where the UDP length says,
    // ignoring any bytes after it.
    if (len < 8 || len > size) {
        ++counts_.malformed;
        return;
    }
    d.payload = in.here();
    d.size = len - 8u;
    ++counts_.udp;
    (*each_)(d);
}
