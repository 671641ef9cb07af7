/*
 * Turns a SessionDescription into SDP text with CRLF line ends. It writes v=, o=, s=, an optional
 * i= and a fixed t=0 0, then for each medium its m=, i=, c=, source-filter and rtpmap lines.
 * one_line() and one_word() clean every free-text value so that it cannot break a line or shift
 * fields. Empty fields fall back to fixed defaults.
 */
#include "formats/SdpWriter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// A value on one line: CR and LF would start new (forged) lines.
std::string one_line(const std::string& v) {
    std::string out = v;
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return out;
}

// A single word (o= fields): blanks would shift the fields.
std::string one_word(const std::string& v, const char* fallback) {
    std::string out = one_line(v);
    for (char& c : out)
        if (c == ' ' || c == '\t') c = '_';
    // The fallback applies only when the text is empty: a value made of blanks comes out as
    // underscores.
    return out.empty() ? fallback : out;
}

}  // namespace

std::string SdpWriter::write(const SessionDescription& s) {
    const std::string eol = "\r\n";
    std::string out;
    out += "v=0" + eol;
    // Any colon in the address marks the origin as IPv6.
    const bool origin_v6 = s.origin_address.find(':') != std::string::npos;
    out += "o=" + one_word(s.origin_user, "-") + " " + one_word(s.session_id, "0") + " " +
           one_word(s.session_version, "0") + " IN " + (origin_v6 ? "IP6 " : "IP4 ") +
           one_word(s.origin_address, "127.0.0.1") + eol;
    // s= must not be empty; a single blank is the accepted stand-in.
    out += "s=" + (s.name.empty() ? std::string(" ") : one_line(s.name)) + eol;
    if (!s.desc.empty()) out += "i=" + one_line(s.desc) + eol;
    out += "t=0 0" + eol;
    for (const MediaDescription& m : s.media) {
        const std::string media = m.media.empty() ? "audio" : one_word(m.media, "audio");
        out += "m=" + media + " " + std::to_string(m.port) + " " + one_word(m.protocol, "RTP/AVP");
        std::vector<int> formats = m.formats;
        // Payload types come from formats, else from the rtpmap keys, else a lone 0.
        if (formats.empty())
            for (const auto& e : m.rtpmap) formats.push_back(e.first);
        if (formats.empty()) formats.push_back(0);
        for (int pt : formats) out += " " + std::to_string(pt);
        out += eol;
        if (!m.desc.empty()) out += "i=" + one_line(m.desc) + eol;
        if (m.ipv6) {
            out += "c=IN IP6 " + one_word(m.group, "::1");
            // An IPv6 c= carries no hop limit, only a count above 1.
            if (m.address_count > 1) out += "/" + std::to_string(m.address_count);
        } else {
            // Only multicast groups carry a TTL (and an address count).
            const std::string group = one_word(m.group, "127.0.0.1");
            in_addr a{};
            const bool multicast = inet_pton(AF_INET, group.c_str(), &a) == 1 && IN_MULTICAST(ntohl(a.s_addr));
            out += "c=IN IP4 " + group;
            if (multicast) out += "/" + std::to_string(m.ttl);
            if (multicast && m.address_count > 1) out += "/" + std::to_string(m.address_count);
        }
        out += eol;
        if (!m.sources.empty()) {
            // RFC 4570: the senders of a source-specific medium.
            out += std::string("a=source-filter: incl IN ") + (m.ipv6 ? "IP6 " : "IP4 ") + one_word(m.group, "*");
            for (const std::string& src : m.sources) out += " " + one_word(src, "0.0.0.0");
            out += eol;
        }
        for (int pt : formats) {
            RtpMap map;
            auto it = m.rtpmap.find(pt);
            if (it != m.rtpmap.end())
                map = it->second;
            else if (!static_payload_type(pt, &map))
                continue;
            out += "a=rtpmap:" + std::to_string(pt) + " " + one_word(map.encoding, "unknown") + "/" +
                   std::to_string(map.clock_rate);
            // A channel count of 0 or 1 is left out.
            if (map.channels > 1) out += "/" + std::to_string(map.channels);
            out += eol;
        }
    }
    return out;
}
