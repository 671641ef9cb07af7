#pragma once
// The rtpdump file format of one medium, as the RTP tools exchange it.
// All binary fields are big-endian.
//   text line   "#!rtpplay1.0 <address>/<port>\n" (the medium's group and data port)
//   file header (16 bytes):
//     0  4  start of the recording, seconds since 1970
//     4  4  start of the recording, microseconds
//     8  4  source: the group address
//    12  2  port
//    14  2  padding (0)
//   per packet:
//     0  2  length: this 8-byte header plus the bytes stored
//     2  2  plen: length of the whole RTP packet; 0 for RTCP
//     4  4  offset: ms since the start of the recording
//     8  ..  the packet (length - 8 bytes; fewer than plen when it was cut)

#include <cstdint>
#include <string>
#include <vector>

class RtpDump {
public:
    static constexpr const char* kMagic = "#!rtpplay1.0 ";
    static constexpr size_t kFileHeader = 16;
    static constexpr size_t kPacketHeader = 8;
    // Longest text line accepted ("#!rtpplay1.0 " + an address and port).
    static constexpr size_t kMaxLine = 256;

    struct ExportResult {
        std::string error;
        size_t packets = 0;
        size_t skipped = 0;  // time marks
    };
    // Writes the recording prefix.rec/.idx as an rtpdump file: data records
    // as RTP, control records as RTCP, time stamps as offsets.
    static ExportResult export_medium(const std::string& prefix, const std::string& group, uint16_t port,
                                      uint64_t start_us, const std::string& out_file);

    struct ImportResult {
        std::string error;                  // nothing was written when set
        std::vector<std::string> warnings;  // damage after the header; what came before is kept
        std::string group;
        uint16_t port = 0;
        uint64_t start_us = 0;
        size_t data = 0;
        size_t control = 0;
    };
    // Reads an rtpdump file into a new recording prefix.rec/.idx (time
    // stamps = the offsets).
    static ImportResult import_medium(const std::string& in_file, const std::string& prefix);
    // The same as a session of one medium: session file kiv_file (named
    // after the rtpdump file) with the recording beside it. Refuses an
    // existing session file.
    static ImportResult import_session(const std::string& in_file, const std::string& kiv_file);
};
