#pragma once
// Reads an SDP text (session description protocol) into a
// SessionDescription: the session name (s=) and description (i=), and one
// medium per m= line with its group, TTL and address count from c=
// (addr/ttl/count), port, protocol and a=rtpmap clocks. Lines the program
// has no use for are reported once per kind as warnings; a malformed line
// is an error naming its line number, and then nothing is returned.

#include <string>
#include <vector>

#include "formats/SessionDescription.h"

class SdpReader {
public:
    struct Result {
        bool ok = false;
        std::string error;                  // "line N: ..." when not ok
        SessionDescription session;         // empty when not ok
        std::vector<std::string> warnings;  // one per kind of unused line
    };

    // Longest text accepted (an SDP fits in one datagram or a small file).
    static constexpr size_t kMaxText = 1 << 20;

    static Result parse(const std::string& text);
};
