#pragma once
// Reads the UDP datagrams out of a capture file (pcap or pcapng, through
// libpcap). Link types: Ethernet (with VLAN tags), Linux cooked (SLL and
// SLL2), BSD loopback (null and loop) and raw IP. IPv4 and IPv6 are read;
// IPv4 fragments are put back together, IPv6 fragments are counted and
// reported. Every header is read within the captured bytes; whatever does
// not fit is counted and skipped, never guessed.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

struct UdpDatagram {
    uint64_t time_us = 0;  // capture time, µs since 1970
    bool ipv6 = false;
    std::string source;       // sender address text
    uint32_t source_v4 = 0;   // IPv4 sender in host order (0 for IPv6)
    std::string destination;  // destination address text
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    int ttl = 0;  // IPv4 TTL or IPv6 hop limit
    const uint8_t* payload = nullptr;
    size_t size = 0;
};

class CaptureReader {
public:
    struct Counts {
        size_t frames = 0;
        size_t udp = 0;
        size_t not_udp = 0;               // other link, network or transport protocols
        size_t truncated = 0;             // cut short by the capture's snapshot length
        size_t malformed = 0;             // headers that contradict their lengths
        size_t reassembled = 0;           // IPv4 datagrams put together from fragments
        size_t fragments_incomplete = 0;  // IPv4 datagrams whose fragments never all came
        size_t ipv6_fragments = 0;        // IPv6 fragments (not put together)
    };

    // Fragmented datagrams waiting for their missing pieces at once (a
    // capture full of lone fragments must not fill the memory).
    static constexpr size_t kMaxPending = 256;
    // A datagram whose fragments span more than this is given up.
    static constexpr uint64_t kFragmentTimeoutUs = 30ull * 1000 * 1000;

    // Calls `each` for every UDP datagram in file order. Returns an empty
    // text when the whole file was read, else what stopped the reading
    // (the datagrams before it have been delivered).
    std::string read(const std::string& file, const std::function<void(const UdpDatagram&)>& each);

    const Counts& counts() const { return counts_; }
    int link_type() const { return link_type_; }

private:
    struct Pending {
        uint64_t first_us = 0;
        std::vector<std::pair<size_t, std::string>> pieces;  // offset, bytes
        // Known once the last fragment came; 0 before.
        size_t total = 0;
        int ttl = 0;
    };
    using FragmentKey = std::tuple<uint32_t, uint32_t, uint16_t>;

    void frame(uint64_t time_us, const uint8_t* data, size_t caplen, size_t len);
    void ipv4(uint64_t time_us, const uint8_t* data, size_t size, bool cut);
    void ipv6(uint64_t time_us, const uint8_t* data, size_t size, bool cut);
    void fragment(uint64_t time_us, uint32_t src, uint32_t dst, uint16_t id, int ttl, size_t offset, bool more,
                  const uint8_t* data, size_t size);
    void udp(UdpDatagram d, const uint8_t* data, size_t size);

    Counts counts_;
    int link_type_ = -1;
    std::map<FragmentKey, Pending> pending_;
    const std::function<void(const UdpDatagram&)>* each_ = nullptr;
};
