/*
 * Turns the .rec/.idx recordings of several media into one libpcap capture with Ethernet framing.
 * write() first checks the sender address and each medium's group and port. It then opens every
 * recording through a Cursor that holds one record read ahead. In a loop it picks the cursor whose
 * record has the smallest time stamp and wraps data records for the medium's port, and session
 * records for the port above, in a built Ethernet/IPv4/UDP frame with both checksums computed.
 * Each frame is dumped at start_us plus the record's millisecond time stamp, and advance() then
 * refills that cursor. The deleters close the pcap handles on every return path.
 */
#include "formats/PcapExport.h"

#include <arpa/inet.h>

#include <memory>

#include "formats/ByteReader.h"
#include "formats/PcapLibrary.h"
#include "storage/KivFile.h"

namespace {

constexpr size_t kIpHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr size_t kEthernetHeader = 14;
// The largest frame is 14 + 65535 bytes, so a snapshot length of 262144 never cuts a frame, and
// caplen can equal len.
constexpr int kSnapLength = 262144;

// The deleters keep the PcapLibrary pointer because closing goes through the library, so each
// early return in write() still closes the dumper and the dead handle.
struct PcapCloser {
    const PcapLibrary* pcap;
    void operator()(pcap_t* p) const {
        if (p != nullptr) pcap->close(p);
    }
};
struct DumperCloser {
    const PcapLibrary* pcap;
    void operator()(pcap_dumper_t* d) const {
        if (d != nullptr) pcap->dump_close(d);
    }
};

// Sums big-endian 16-bit words into a 32-bit accumulator without folding carries; an odd last byte
// is padded with a zero low byte, e.g. bytes 12 34 56 add 0x1234 + 0x5600.
uint32_t ones_sum(const uint8_t* p, size_t n, uint32_t sum) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
    if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
    return sum;
}

// Folds carries into the low 16 bits until none remain, then complements; e.g. 0x1fffe becomes
// 0xfffe + 1 = 0xffff, whose complement is 0.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

// One frame: Ethernet to the group's multicast MAC, IPv4, UDP, payload.
std::string frame(uint32_t src, uint32_t dst, uint16_t port, int ttl, uint16_t id, const char* payload, size_t size) {
    std::string f;
    // Multicast MAC 01:00:5e + the group's low 23 bits; a local sender MAC.
    put_u8(&f, 0x01);
    put_u8(&f, 0x00);
    put_u8(&f, 0x5e);
    put_u8(&f, static_cast<uint8_t>((dst >> 16) & 0x7f));
    put_u16(&f, static_cast<uint16_t>(dst & 0xffff));
    put_u16(&f, 0x0200);
    put_u32(&f, 0x00000001);
    put_u16(&f, 0x0800);
    const size_t ip_start = f.size();
    // Version 4 with a 5-word (20-byte) header and no options, matching kIpHeader.
    put_u8(&f, 0x45);
    put_u8(&f, 0);
    // write() rejects payloads above 0xffff - 28 bytes, so this total always fits in 16 bits.
    put_u16(&f, static_cast<uint16_t>(kIpHeader + kUdpHeader + size));
    put_u16(&f, id);
    put_u16(&f, 0x4000);  // don't fragment
    put_u8(&f, static_cast<uint8_t>(ttl));
    put_u8(&f, 17);
    put_u16(&f, 0);  // checksum, filled in below
    put_u32(&f, src);
    put_u32(&f, dst);
    // Summed while the checksum field is still zero, then stored at bytes 10 and 11 of the IP
    // header.
    const uint16_t ip_sum = fold(ones_sum(reinterpret_cast<const uint8_t*>(f.data()) + ip_start, kIpHeader, 0));
    f[ip_start + 10] = static_cast<char>(ip_sum >> 8);
    f[ip_start + 11] = static_cast<char>(ip_sum & 0xff);
    const size_t udp_start = f.size();
    const uint16_t udp_len = static_cast<uint16_t>(kUdpHeader + size);
    put_u16(&f, port);  // the sender's port: the same as the group's
    put_u16(&f, port);
    put_u16(&f, udp_len);
    put_u16(&f, 0);
    f.append(payload, size);
    // UDP checksum over the pseudo header, header and payload.
    std::string pseudo;
    put_u32(&pseudo, src);
    put_u32(&pseudo, dst);
    put_u16(&pseudo, 17);
    put_u16(&pseudo, udp_len);
    uint32_t sum = ones_sum(reinterpret_cast<const uint8_t*>(pseudo.data()), pseudo.size(), 0);
    sum = ones_sum(reinterpret_cast<const uint8_t*>(f.data()) + udp_start, udp_len, sum);
    uint16_t udp_sum = fold(sum);
    // A computed 0 is sent as 0xffff, because a zero UDP checksum means no checksum was computed.
    if (udp_sum == 0) udp_sum = 0xffff;
    f[udp_start + 6] = static_cast<char>(udp_sum >> 8);
    f[udp_start + 7] = static_cast<char>(udp_sum & 0xff);
    return f;
}

// The next record of one medium, read ahead for the merge.
struct Cursor {
    std::unique_ptr<KivFile> file;
    // has is cleared by advance() and set again only after a successful read.
    bool has = false;  // `hdr`/`data` hold a record not yet written
    // Set once a read returns KIV_END; from then on advance() reads nothing more.
    bool done = false;
    Kiv_Hdr hdr;
    std::unique_ptr<char[]> data;
    uint32_t group = 0;
    uint16_t port = 0;
    int ttl = 1;
};

// Reads the next record into c; an empty text, or why it failed.
std::string advance(Cursor& c, const std::string& prefix) {
    c.has = false;
    if (c.done) return "";
    int rc = c.file->read(&c.hdr, &c.data);
    if (rc == KIV_END)
        c.done = true;
    else if (rc != KIV_OK)
        return "reading the recording " + prefix + " failed (" + std::to_string(rc) + ")";
    c.has = true;
    return "";
}

}  // namespace

PcapExport::Result PcapExport::write(const std::vector<Medium>& media, const std::string& out_file, uint64_t start_us,
                                     const std::string& source) {
    Result r;
    in_addr src{};
    if (inet_pton(AF_INET, source.c_str(), &src) != 1) {
        r.error = "the sender address \"" + source + "\" is not an IPv4 address";
        return r;
    }
    std::vector<Cursor> cursors(media.size());
    for (size_t i = 0; i < media.size(); ++i) {
        const Medium& m = media[i];
        Cursor& c = cursors[i];
        in_addr g{};
        if (inet_pton(AF_INET, m.group.c_str(), &g) != 1) {
            r.error = "the group \"" + m.group + "\" of " + m.prefix + " is not an IPv4 address";
            return r;
        }
        // Control records go to port + 1, which would wrap to 0 in the uint16_t cast for port
        // 0xffff.
        if (m.port == 0xffff) {
            r.error = "the port of " + m.prefix + " leaves no room for its control port";
            return r;
        }
        c.group = ntohl(g.s_addr);
        c.port = m.port;
        // Clamped to the one-byte IP field: 300 gives 255, -1 gives 0.
        c.ttl = m.ttl < 0 ? 0 : (m.ttl > 255 ? 255 : m.ttl);
        c.file = std::make_unique<KivFile>(0);
        int rc = c.file->open(m.prefix, 1);
        if (rc != KIV_READ_ONLY) {
            r.error = "cannot open the recording " + m.prefix + " (" + std::to_string(rc) + ")";
            return r;
        }
        // An empty recording is marked done without a read, so it never takes part in the merge.
        if (c.file->record_count() == 0) {
            c.done = true;
            continue;
        }
        // The first record is read ahead here so the merge loop has time stamps to compare.
        c.file->goto_start();
        r.error = advance(c, m.prefix);
        if (!r.error.empty()) return r;
    }

    // The library is loaded only after every recording has opened; get() writes its failure into
    // r.error.
    const PcapLibrary* pcap = PcapLibrary::get(&r.error);
    if (pcap == nullptr) return r;
    std::unique_ptr<pcap_t, PcapCloser> dead(pcap->open_dead(DLT_EN10MB, kSnapLength), PcapCloser{pcap});
    if (!dead) {
        r.error = "libpcap cannot make an Ethernet capture";
        return r;
    }
    std::unique_ptr<pcap_dumper_t, DumperCloser> out(pcap->dump_open(dead.get(), out_file.c_str()),
                                                     DumperCloser{pcap});
    if (!out) {
        r.error = "cannot write " + out_file + ": " + pcap->geterr(dead.get());
        return r;
    }
    uint16_t id = 0;
    while (true) {
        // The earliest waiting record; ties go to the medium listed first.
        Cursor* next = nullptr;
        size_t index = 0;
        for (size_t i = 0; i < cursors.size(); ++i)
            if (cursors[i].has && (next == nullptr || cursors[i].hdr.ts < next->hdr.ts)) {
                next = &cursors[i];
                index = i;
            }
        if (next == nullptr) break;
        // Empty records, records without payload, records longer than 65507 bytes and records on
        // any other channel (such as time marks) are counted as skipped but still consumed.
        if (next->hdr.len == 0 || !next->data || next->hdr.len > 0xffff - kIpHeader - kUdpHeader ||
            (next->hdr.channel != KIV_CH_DATA && next->hdr.channel != KIV_CH_SESSION)) {
            ++r.skipped;
        } else {
            const uint16_t port = next->hdr.channel == KIV_CH_SESSION ? next->port + 1 : next->port;
            const size_t size = next->hdr.len;
            std::string f = frame(ntohl(src.s_addr), next->group, static_cast<uint16_t>(port), next->ttl, id++,
                                  next->data.get(), size);
            // For example, start_us 1000000000000000 and ts 2500 give 1000000002500000 µs, which
            // is tv_sec 1000000002 and tv_usec 500000.
            const uint64_t t = start_us + static_cast<uint64_t>(next->hdr.ts) * 1000u;
            struct pcap_pkthdr h {};
            h.ts.tv_sec = static_cast<time_t>(t / 1000000u);
            h.ts.tv_usec = static_cast<suseconds_t>(t % 1000000u);
            h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
            pcap->dump(reinterpret_cast<u_char*>(out.get()), &h, reinterpret_cast<const u_char*>(f.data()));
            ++r.packets;
        }
        // Refills only the cursor just consumed. If this fails, the export stops and the deleters
        // close the dumper with what was already written.
        r.error = advance(*next, media[index].prefix);
        if (!r.error.empty()) return r;
    }
    // Reached once every cursor is empty; only a failed flush turns a finished export into an
    // error.
    if (pcap->dump_flush(out.get()) != 0) r.error = "writing " + out_file + " failed";
    return r;
}
