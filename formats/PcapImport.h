#pragma once
// Turns a capture (pcap or pcapng) into a session: one medium per
// destination address and port that carries RTP, its RTCP (on the port
// above, or on the same port) stored as its control records, each medium
// written as a normal recording with the capture's times, counted from the
// capture's first RTP or RTCP datagram, and a session file naming them.

#include <string>
#include <vector>

#include "formats/CaptureReader.h"
#include "formats/SessionDescription.h"

class PcapImport {
public:
    struct Result {
        std::string error;                  // empty on success
        std::vector<std::string> warnings;  // what was skipped or could not be read
        SessionDescription session;         // the media found
        std::vector<size_t> data_packets;   // per medium
        std::vector<size_t> control_packets;
        CaptureReader::Counts counts;
    };

    // Reads `capture` and writes session file `kiv_file` with the
    // recordings beside it. Nothing is written when the capture cannot be
    // opened or holds no RTP; existing recordings are never overwritten.
    static Result import(const std::string& capture, const std::string& kiv_file);
};
