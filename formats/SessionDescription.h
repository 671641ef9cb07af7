#pragma once
// A multicast session as the format layer sees it: what an SDP text
// describes and what a session file (.kiv) holds, without any interpreter
// types. Readers fill it, writers turn it into text.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One a=rtpmap entry (or the fixed assignment of a static payload type).
struct RtpMap {
    std::string encoding;     // e.g. "PCMU", "opus"
    uint32_t clock_rate = 0;  // time-stamp ticks per second
    uint32_t channels = 0;    // 0 when not given
};

struct MediaDescription {
    std::string name;   // unique within the session ("audio", "video", "audio_2")
    std::string media;  // SDP media word: audio, video, application, ...
    std::string desc;   // i= of the medium
    std::string group;  // destination address text (dotted quad for IPv4)
    bool ipv6 = false;
    int ttl = 1;               // multicast time-to-live (IPv4) or hop limit (IPv6), 0..255
    int address_count = 1;     // the /count of addr/ttl/count
    uint16_t port = 0;         // data port; control (RTCP) is port + 1
    std::string protocol;      // e.g. "RTP/AVP"
    std::vector<int> formats;  // payload types in the order of the m= line
    // Senders of a source-specific medium (a=source-filter: incl), empty
    // for any source; the network interface to join on (session files
    // only: SDP does not name interfaces), empty for the system's choice.
    std::vector<std::string> sources;
    std::string iface;
    std::map<int, RtpMap> rtpmap;

    // Clock of a payload type: its a=rtpmap, else the static assignment;
    // 0 when neither is known.
    uint32_t clock_rate(int payload_type) const;
};

struct SessionDescription {
    std::string name;  // s=
    std::string desc;  // i= of the session (may hold newlines)
    // o= fields: kept so that an exported or re-announced text names the
    // same session.
    std::string origin_user = "-";
    std::string session_id = "0";
    std::string session_version = "0";
    std::string origin_address = "127.0.0.1";
    // Interface of every medium that names none; a session file writes it
    // into each of them (media_iface).
    std::string iface;
    std::vector<MediaDescription> media;

    // Largest TTL of the media (the session's scope); 0 without media.
    int max_ttl() const;
};

// The fixed clock and encoding of static RTP payload types (audio/video
// profile); false for dynamic or unassigned types.
bool static_payload_type(int payload_type, RtpMap* out);
