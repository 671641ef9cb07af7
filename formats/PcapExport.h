#pragma once
// Writes the recordings of a session as a pcap capture (through libpcap):
// each record becomes an Ethernet frame carrying an IPv4 UDP datagram to
// its medium's group, the data port for data records and the port above
// for control (RTCP) records, stamped with the start time plus the
// record's time stamp. Records of all media are merged in time order.

#include <cstdint>
#include <string>
#include <vector>

class PcapExport {
public:
    struct Medium {
        std::string prefix;  // recording files prefix.rec / prefix.idx
        std::string group;   // IPv4 destination (dotted quad)
        uint16_t port = 0;   // data port
        int ttl = 1;         // IP time-to-live written into the headers
    };
    struct Result {
        std::string error;   // empty on success
        size_t packets = 0;  // datagrams written
        size_t skipped = 0;  // time marks, and records too long for one IPv4 datagram
    };

    // start_us: wall-clock time of the recording's start (µs since 1970);
    // source: the IPv4 sender written into every datagram.
    static Result write(const std::vector<Medium>& media, const std::string& out_file, uint64_t start_us,
                        const std::string& source = "127.0.0.1");
};
