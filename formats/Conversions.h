#pragma once
// The conversions between the program's session files and recordings and
// the formats other tools use: SDP files, pcap/pcapng captures and rtpdump
// files. Each takes file names and gives an Outcome: whether it worked, a
// message to show (what was written, or what failed) and the warnings met
// on the way. The window's commands and the command-line tool both call
// these, so they behave the same in both.
//
// Imports never overwrite: an existing session file or recording is
// refused before anything is written, and a failed import leaves nothing
// behind that it wrote itself.

#include <cstdint>
#include <string>
#include <vector>

#include "formats/SessionDescription.h"

namespace conversions {

struct Outcome {
    bool ok = false;
    std::string message;                // one sentence (or a few lines) for the user
    std::vector<std::string> warnings;  // what was left out or could not be read
    size_t packets = 0;                 // datagrams converted (recording conversions)
    size_t media = 0;                   // media in the session written or read
};

// Longest description file read (an SDP fits in a datagram or a small file).
constexpr size_t kMaxSdpFile = 1 << 20;

// SDP file -> session file. Media that the program cannot record (not an
// IPv4 multicast group, no port, not RTP) make the import fail, naming the
// medium; lines with no use here are warnings.
Outcome import_sdp(const std::string& sdp_file, const std::string& kiv_file);
// The same for an SDP text already at hand (an announced session); `origin`
// names where it came from in the messages.
Outcome import_sdp_text(const std::string& sdp_text, const std::string& origin, const std::string& kiv_file);

// Session file -> SDP file (overwritten). The payload types come from the
// recordings when there are any, so that a receiver of a replay knows them.
Outcome export_sdp(const std::string& kiv_file, const std::string& sdp_file);
// The SDP text of a session file (empty and *error set when unreadable).
std::string sdp_text(const std::string& kiv_file, std::string* error);

// Recording of a session (all media when medium is 0, else medium 1..N)
// -> pcap file (overwritten), time stamps counted from start_us (µs since
// 1970; 0: the recording's own start, estimated from its data file).
Outcome export_pcap(const std::string& kiv_file, const std::string& pcap_file, int medium = 0, uint64_t start_us = 0);

// Capture (pcap or pcapng) -> session file with its recordings.
Outcome import_capture(const std::string& capture, const std::string& kiv_file);

// Medium 1..N of a session -> rtpdump file (overwritten).
Outcome export_rtpdump(const std::string& kiv_file, int medium, const std::string& rtpdump_file,
                       uint64_t start_us = 0);
// rtpdump file -> session of one medium.
Outcome import_rtpdump(const std::string& rtpdump_file, const std::string& kiv_file);

// The recording prefix (without .rec/.idx) of medium n (1-based) of a
// session file: the RTP recording, or the vat one when only that exists.
std::string recording_prefix(const std::string& kiv_file, int n);

// The wall-clock start of a recording (µs since 1970): the time its data
// file was last written less its length; 0 when it cannot be read.
uint64_t recording_start_us(const std::string& prefix);

}  // namespace conversions
