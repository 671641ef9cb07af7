/*
 * Parses SDP text line by line into a SessionDescription, using file-local helpers for blank-split
 * fields, bounded decimals, c= connection data, a=source-filter lines and IPv6 scope hop limits.
 * parse() demands v=0 first, fills the session fields and appends one MediaDescription per m=,
 * sending later i=, c= and a= lines to the newest medium. A session c= and the session source
 * filters are held aside and applied to each medium once the text is read. At that point a medium
 * with no connection address fails the whole parse. Every error clears the result through one fail
 * path.
 */
#include "formats/SdpReader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace {

// Splits at single blanks; empty words (double blanks) are kept so that
// they are reported as malformed.
std::vector<std::string> words(const std::string& s) {
    // "IN IP4 x" gives three words, "a  b" gives "a", "" and "b", and an empty text gives one
    // empty word.
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t blank = s.find(' ', start);
        out.push_back(s.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    return out;
}

// A decimal number from 0 to max, digits only (at most 10 of them).
bool decimal(const std::string& s, unsigned long max, unsigned long* out) {
    // Ten digits bound the loop, and the range check comes after it, so "256" with max 255 fails,
    // as do "" and "+1".
    if (s.empty() || s.size() > 10) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

struct Connection {
    std::string address;
    bool ipv6 = false;
    // TTL and count stay 1 when c= omits them.
    int ttl = 1;
    int count = 1;
};

// c=IN IP4 <addr>[/<ttl>[/<count>]] or c=IN IP6 <addr>[/<count>].
// Returns an empty text on success, else what is wrong.
std::string parse_connection(const std::string& value, Connection* out) {
    std::vector<std::string> w = words(value);
    if (w.size() != 3) return "c= needs three fields: IN IP4|IP6 address";
    if (w[0] != "IN") return "c= network type \"" + w[0] + "\" is not IN";
    if (w[1] != "IP4" && w[1] != "IP6") return "c= address type \"" + w[1] + "\" is not IP4 or IP6";
    out->ipv6 = w[1] == "IP6";
    std::vector<std::string> parts;
    std::stringstream ss(w[2]);
    std::string part;
    while (std::getline(ss, part, '/')) parts.push_back(part);
    if (!w[2].empty() && w[2].back() == '/') parts.push_back("");
    // The limit is addr/ttl/count for IPv4 and addr/count for IPv6. An empty address field yields
    // no parts.
    if (parts.empty() || parts.size() > (out->ipv6 ? 2u : 3u)) return "c= address \"" + w[2] + "\" is malformed";
    out->address = parts[0];
    if (out->ipv6) {
        in6_addr a6;
        if (inet_pton(AF_INET6, parts[0].c_str(), &a6) != 1)
            return "c= address \"" + parts[0] + "\" is not an IPv6 address";
    } else {
        in_addr a4;
        if (inet_pton(AF_INET, parts[0].c_str(), &a4) != 1)
            return "c= address \"" + parts[0] + "\" is not an IPv4 address";
    }
    unsigned long n = 0;
    size_t next = 1;
    if (!out->ipv6 && parts.size() > 1) {
        if (!decimal(parts[1], 255, &n)) return "c= TTL \"" + parts[1] + "\" is not a number from 0 to 255";
        out->ttl = static_cast<int>(n);
        next = 2;
    }
    if (parts.size() > next) {
        if (!decimal(parts[next], 255, &n) || n == 0)
            return "c= address count \"" + parts[next] + "\" is not a number from 1 to 255";
        out->count = static_cast<int>(n);
    }
    return "";
}

// The hop limit that stands for an IPv6 group's scope, as the TTL scopes
// of the session editor map: link 1, site 15, organisation 47, global 127.
int hop_limit_for(const std::string& group) {
    in6_addr a{};
    // Anything that is not an IPv6 multicast address gets 1.
    if (inet_pton(AF_INET6, group.c_str(), &a) != 1 || a.s6_addr[0] != 0xFF) return 1;
    // The scope is the low nibble of the second byte: ff05::1 gives 5, which maps to 15, and
    // ff0e::1 gives 14, which maps to 127.
    const int scope = a.s6_addr[1] & 0x0F;
    if (scope <= 2) return 1;
    if (scope <= 5) return 15;
    if (scope <= 8) return 47;
    return 127;
}

struct SourceFilter {
    std::string dest;  // the group it applies to, "*" for every one
    bool ipv6 = false;
    std::vector<std::string> sources;
};

// a=source-filter: <incl|excl> IN <IP4|IP6|*> <dest> <src>... (RFC 4570).
// Returns an empty text on success, else what is wrong; *excl is set for
// an exclusive filter, which the program does not use.
std::string parse_source_filter(const std::string& value, SourceFilter* out, bool* excl) {
    // The text after "source-filter:" begins with a blank. Stripping leading blanks and then empty
    // words makes extra blanks harmless here, unlike in c=.
    std::string v = value;
    while (!v.empty() && v[0] == ' ') v.erase(0, 1);
    std::vector<std::string> w = words(v);
    w.erase(std::remove(w.begin(), w.end(), std::string()), w.end());
    // A filter needs at least five words: mode, IN, type, group and one source.
    if (w.size() < 5) return "a=source-filter needs incl|excl IN IP4|IP6 group source...";
    if (w[0] != "incl" && w[0] != "excl") return "a=source-filter mode \"" + w[0] + "\" is not incl or excl";
    if (w[1] != "IN") return "a=source-filter network type \"" + w[1] + "\" is not IN";
    if (w[2] != "IP4" && w[2] != "IP6") return "a=source-filter address type \"" + w[2] + "\" is not IP4 or IP6";
    *excl = w[0] == "excl";
    out->ipv6 = w[2] == "IP6";
    out->dest = w[3];
    const int family = out->ipv6 ? AF_INET6 : AF_INET;
    unsigned char buf[16];
    // A "*" group skips the address check; every source must still parse in the filter's family.
    if (out->dest != "*" && inet_pton(family, out->dest.c_str(), buf) != 1)
        return "a=source-filter group \"" + out->dest + "\" is not an " + (out->ipv6 ? "IPv6" : "IPv4") + " address";
    for (size_t i = 4; i < w.size(); ++i) {
        if (inet_pton(family, w[i].c_str(), buf) != 1)
            return "a=source-filter source \"" + w[i] + "\" is not an " + (out->ipv6 ? "IPv6" : "IPv4") +
                   " address";
        out->sources.push_back(w[i]);
    }
    return "";
}

}  // namespace

SdpReader::Result SdpReader::parse(const std::string& text) {
    Result r;
    // Every error goes through here. The result keeps only the message, with session and warnings
    // cleared, and fail() returns a copy for parse() to return.
    auto fail = [&r](int line, const std::string& what) {
        r.ok = false;
        r.error = "line " + std::to_string(line) + ": " + what;
        r.session = SessionDescription();
        r.warnings.clear();
        return r;
    };
    if (text.size() > kMaxText) return fail(0, "the text is longer than " + std::to_string(kMaxText) + " bytes");

    SessionDescription s;
    std::set<std::string> warned;
    auto warn = [&](int line, const std::string& kind) {
        // Warnings are keyed by the whole kind text, so each distinct kind warns once, at its
        // first line; "m= protocol udp" and "m= protocol RTP/SAVP" are two kinds.
        if (warned.insert(kind).second)
            r.warnings.push_back("line " + std::to_string(line) + ": " + kind + " lines are not used");
    };
    Connection session_conn;
    bool have_session_conn = false;
    // These per-medium vectors grow in step with s.media at each m=, so index i describes medium
    // i.
    std::vector<bool> media_conn;  // per medium: a c= of its own was seen
    std::vector<int> media_line;   // per medium: line of its m=
    std::vector<SourceFilter> session_filters;
    std::vector<std::vector<SourceFilter>> media_filters;  // per medium
    bool have_s = false;
    bool have_v = false;
    int line_no = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // A last line without a newline is still read.
        start = nl == std::string::npos ? text.size() : nl + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;  // blank lines (a trailing one is common) carry nothing
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
            return fail(line_no, "not of the form <letter>=<value>: \"" + line.substr(0, 40) + "\"");
        if (line.find('\0') != std::string::npos) return fail(line_no, "the line holds a NUL byte");
        const char type = line[0];
        const std::string value = line.substr(2);
        // Until v= has been seen, any other line is refused. A later v= fails on its value or as a
        // repeat.
        if (!have_v || type == 'v') {
            if (type != 'v') return fail(line_no, "the first line must be v=0");
            if (value != "0") return fail(line_no, "unknown SDP version \"" + value + "\"");
            if (have_v) return fail(line_no, "v= must be the first line");
            have_v = true;
            continue;
        }
        // After the first m=, i=, c= and source-filter lines belong to the newest medium.
        const bool in_media = !s.media.empty();
        switch (type) {
        case 'o': {
            std::vector<std::string> w = words(value);
            // The network and address type fields are required but neither checked nor kept.
            if (w.size() != 6 || std::any_of(w.begin(), w.end(), [](const std::string& x) { return x.empty(); }))
                return fail(line_no, "o= needs six fields: user id version IN IP4|IP6 address");
            s.origin_user = w[0];
            s.session_id = w[1];
            s.session_version = w[2];
            s.origin_address = w[5];
            break;
        }
        case 's':
            s.name = value;
            // An empty s= still counts as present.
            have_s = true;
            break;
        case 'i':
            (in_media ? s.media.back().desc : s.desc) = value;
            break;
        case 'c': {
            Connection c;
            std::string err = parse_connection(value, &c);
            if (!err.empty()) return fail(line_no, err);
            if (in_media) {
                MediaDescription& m = s.media.back();
                m.group = c.address;
                m.ipv6 = c.ipv6;
                m.ttl = c.ttl;
                m.address_count = c.count;
                // This marks that the medium has its own c=, which the final check looks for.
                media_conn.back() = true;
            } else {
                session_conn = c;
                // The session c= is held for the m= lines that follow; a c= after the first m=
                // belongs to a medium.
                have_session_conn = true;
            }
            break;
        }
        case 'm': {
            std::vector<std::string> w = words(value);
            // An empty port field is caught by decimal() below.
            if (w.size() < 4 || w[0].empty() || w[2].empty())
                return fail(line_no, "m= needs media, port, protocol and at least one format");
            MediaDescription m;
            m.media = w[0];
            std::string port = w[1];
            size_t slash = port.find('/');
            unsigned long n = 0;
            // A port count such as "5004/2" is checked for 1 to 65535 and then dropped; only the
            // port is kept.
            if (slash != std::string::npos) {
                if (!decimal(port.substr(slash + 1), 65535, &n) || n == 0)
                    return fail(line_no, "m= port count \"" + port.substr(slash + 1) + "\" is malformed");
                port.resize(slash);
            }
            if (!decimal(port, 65535, &n))
                return fail(line_no, "m= port \"" + port + "\" is not a number from 0 to 65535");
            m.port = static_cast<uint16_t>(n);
            m.protocol = w[2];
            // Protocols beginning with RTP/ need numeric payload types up to 127. Other protocols
            // keep no formats and only refuse empty ones. Any protocol other than exactly RTP/AVP
            // gets a warning.
            const bool rtp = m.protocol.compare(0, 4, "RTP/") == 0;
            if (m.protocol != "RTP/AVP") warn(line_no, "m= protocol " + m.protocol);
            for (size_t i = 3; i < w.size(); ++i) {
                if (rtp) {
                    if (!decimal(w[i], 127, &n))
                        return fail(line_no, "m= payload type \"" + w[i] + "\" is not a number from 0 to 127");
                    m.formats.push_back(static_cast<int>(n));
                } else if (w[i].empty()) {
                    return fail(line_no, "m= has an empty format");
                }
            }
            // Session connection data becomes the default, and a later c= inside this medium
            // overrides it.
            if (have_session_conn) {
                m.group = session_conn.address;
                m.ipv6 = session_conn.ipv6;
                m.ttl = session_conn.ttl;
                m.address_count = session_conn.count;
            }
            // Names unique within the session: audio, audio_2, ...
            std::string name = m.media;
            // Two audio media and a video are named audio, audio_2 and video: k starts at 1, so
            // the first clash gives _2.
            int k = 1;
            auto taken = [&s](const std::string& x) {
                return std::any_of(s.media.begin(), s.media.end(),
                                   [&x](const MediaDescription& o) { return o.name == x; });
            };
            while (taken(name)) name = m.media + "_" + std::to_string(++k);
            m.name = name;
            s.media.push_back(m);
            media_conn.push_back(false);
            media_line.push_back(line_no);
            media_filters.emplace_back();
            break;
        }
        case 'a': {
            if (value.compare(0, 14, "source-filter:") == 0) {
                SourceFilter f;
                bool excl = false;
                std::string err = parse_source_filter(value.substr(14), &f, &excl);
                if (!err.empty()) return fail(line_no, err);
                if (excl) {
                    warn(line_no, "a=source-filter excl");
                    break;
                }
                if (in_media) {
                    media_filters.back().push_back(f);
                } else {
                    session_filters.push_back(f);
                }
                break;
            }
            // Other attributes warn under the text before any colon: a=recvonly and a=fmtp:96 x
            // give the kinds a=recvonly and a=fmtp.
            if (value.compare(0, 7, "rtpmap:") != 0) {
                std::string attr = value.substr(0, value.find(':'));
                warn(line_no, "a=" + attr);
                break;
            }
            // An rtpmap outside any medium is an error, not a warning.
            if (!in_media) return fail(line_no, "a=rtpmap before any m= line");
            std::string rest = value.substr(7);
            size_t blank = rest.find(' ');
            unsigned long pt = 0;
            // For "96 opus/48000/2" the payload type is 96, and the rest splits at slashes into
            // opus, 48000 and 2.
            if (blank == std::string::npos || !decimal(rest.substr(0, blank), 127, &pt))
                return fail(line_no, "a=rtpmap needs a payload type from 0 to 127 and encoding/clock");
            std::vector<std::string> parts;
            std::stringstream ss(rest.substr(blank + 1));
            std::string part;
            while (std::getline(ss, part, '/')) parts.push_back(part);
            unsigned long clock = 0;
            unsigned long channels = 0;
            // The clock must be 1 to 0xffffffff. Channels, when given, must be 0 to 255, and stay
            // 0 when omitted.
            if (parts.size() < 2 || parts.size() > 3 || parts[0].empty() || !decimal(parts[1], 0xffffffffUL, &clock) ||
                clock == 0 || (parts.size() == 3 && !decimal(parts[2], 255, &channels)))
                return fail(line_no, "a=rtpmap \"" + rest.substr(blank + 1) + "\" is not encoding/clock[/channels]");
            RtpMap map;
            map.encoding = parts[0];
            map.clock_rate = static_cast<uint32_t>(clock);
            map.channels = static_cast<uint32_t>(channels);
            // A later rtpmap for the same payload type replaces the earlier one.
            s.media.back().rtpmap[static_cast<int>(pt)] = map;
            break;
        }
        case 't':
            break;  // the session is not timed: every recording plays on demand
        default:
            warn(line_no, std::string(1, type) + "=");
            break;
        }
    }
    // Empty or blank-only text ends here, reported at the last line counted.
    if (!have_v) return fail(line_no, "the text is empty");
    if (!have_s) return fail(line_no, "the description has no s= line");
    for (size_t i = 0; i < s.media.size(); ++i) {
        // The error is reported at the medium's m= line.
        if (!media_conn[i] && !have_session_conn)
            return fail(media_line[i], "the medium has no connection address (c=)");
        // An IPv6 group carries no hop limit in c=: its scope gives one.
        MediaDescription& m = s.media[i];
        // Any TTL from c= or from the session is replaced by the scope's hop limit.
        if (m.ipv6) m.ttl = hop_limit_for(m.group);
        // The medium's own source filters, else the session's, for its group.
        const std::vector<SourceFilter>& filters = media_filters[i].empty() ? session_filters : media_filters[i];
        for (const SourceFilter& f : filters) {
            // A filter applies when its family matches and its group is "*" or the same text as
            // the medium's group, so the same address written differently does not match.
            if (f.ipv6 != m.ipv6 || (f.dest != "*" && f.dest != m.group)) continue;
            // A source listed by several filters is kept once, in first-seen order.
            for (const std::string& src : f.sources)
                if (std::find(m.sources.begin(), m.sources.end(), src) == m.sources.end()) m.sources.push_back(src);
        }
    }
    r.ok = true;
    r.session = std::move(s);
    return r;
}
