#pragma once
// A packet as the record files and the media handle it: its header and its
// payload, and the order of the reorder queue.

#include <cstdint>
#include <memory>

// The header the media engine hands to write() and gets back from read(),
// in host byte order. `seq` is only a secondary ordering key of the reorder
// queue (the packet's sequence number); it is not stored in the files.
struct Kiv_Hdr {
    uint32_t ts = 0;
    uint8_t channel = 0;
    uint8_t flags = 0;
    uint16_t len = 0;
    uint16_t seq = 0;
};

// A header plus its payload (a heap copy owned by the packet; null when
// `len` is 0). Whoever writes or sends the packet releases the payload.
struct KivPacket {
    Kiv_Hdr hdr;
    std::unique_ptr<char[]> data;
    // When the packet entered the reorder queue (ms on the file's clock);
    // not stored in the files.
    uint32_t arrival = 0;

    KivPacket() = default;
    KivPacket(const Kiv_Hdr& h, std::unique_ptr<char[]> d) : hdr(h), data(std::move(d)) {}
};

// Queue order: ts, then seq, then channel, all unsigned; smallest first.
inline bool operator<(const KivPacket& a, const KivPacket& b) {
    if (a.hdr.ts != b.hdr.ts) return a.hdr.ts < b.hdr.ts;
    if (a.hdr.seq != b.hdr.seq) return a.hdr.seq < b.hdr.seq;
    return a.hdr.channel < b.hdr.channel;
}
inline bool operator<=(const KivPacket& a, const KivPacket& b) { return !(b < a); }
inline bool operator>(const KivPacket& a, const KivPacket& b) { return b < a; }
