/*
 * Parses the program's line-based session file into a SessionDescription. read loads the whole
 * file and passes it to parse. parse skips blank and '#' lines, requires the writer's magic line
 * first, then takes session keys and numbered media lines of the form "<n>=<key>=<value>". n must
 * be the current medium or the next one. An unknown key, a bad number or a medium out of order
 * fails the whole parse, giving the line number and an empty session.
 */
#include "formats/KivSessionReader.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

#include "formats/KivSessionWriter.h"

namespace {

std::string trim(const std::string& s) {
    const char* blank = " \t\r\n\v\f";
    const size_t a = s.find_first_not_of(blank);
    if (a == std::string::npos) return "";
    // A line of only blanks gives "". Trailing carriage returns of CRLF files are removed here
    // too.
    return s.substr(a, s.find_last_not_of(blank) - a + 1);
}

// The description from its one-line form: "%n" a line end, "%%" a percent
// sign, any other "%" itself.
std::string line2desc(const std::string& line) {
    // "a%nb%%c%x" becomes "a", a line end, "b%c%x"; a lone "%" at the end stays as it is.
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '%' && i + 1 < line.size() && (line[i + 1] == 'n' || line[i + 1] == '%')) {
            out += line[i + 1] == 'n' ? '\n' : '%';
            ++i;
        } else {
            out += line[i];
        }
    }
    return out;
}

bool decimal(const std::string& s, unsigned long max, unsigned long* out) {
    // Only ASCII digits are taken, with no sign or blanks; leading zeros pass ("065" gives 65).
    // Texts of more than 10 digits are refused before any arithmetic.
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

// The encoding name of an rtpmap entry: one plain word.
bool encoding_word(const std::string& w) {
    // Letters, digits and ". _ + -" are allowed, at most 32 of them; "H264" and "L16" pass, "a/b"
    // fails.
    if (w.empty() || w.size() > 32) return false;
    for (char c : w)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '+' && c != '-')
            return false;
    return true;
}

}  // namespace

// Entries are separated by spaces and split at '/' into 2 to 4 parts. Results go into a local map
// that replaces *result only when every entry is valid, so on false *result is untouched.
// "96/90000/H264 97/8000" gives 96 (90000 Hz, H264) and 97 (8000 Hz, no encoding).
bool KivSessionReader::parse_rtpmap(const std::string& text, std::map<int, RtpMap>* result) {
    std::map<int, RtpMap> parsed;
    std::map<int, RtpMap>* out = &parsed;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        size_t end = text.find(' ', i);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> parts;
        size_t a = i;
        while (true) {
            const size_t slash = text.find('/', a);
            if (slash == std::string::npos || slash >= end) {
                parts.push_back(text.substr(a, end - a));
                break;
            }
            parts.push_back(text.substr(a, slash - a));
            a = slash + 1;
        }
        i = end;
        unsigned long pt = 0, rate = 0, channels = 0;
        if (parts.size() < 2 || parts.size() > 4) return false;
        // Leading zeros are refused here, so "096" fails, and only the dynamic range 96..127 is
        // accepted.
        if (parts[0].size() > 3 || parts[0][0] == '0' || !decimal(parts[0], 127, &pt) || pt < 96) return false;
        if (parts[1].size() > 9 || parts[1][0] == '0' || !decimal(parts[1], 999999999, &rate) || rate == 0)
            return false;
        if (parts.size() >= 3 && !encoding_word(parts[2])) return false;
        if (parts.size() == 4 && (parts[3].size() > 3 || parts[3][0] == '0' || !decimal(parts[3], 255, &channels)))
            return false;
        // A payload type listed twice keeps the later entry's values.
        RtpMap& m = (*out)[static_cast<int>(pt)];
        m.clock_rate = static_cast<uint32_t>(rate);
        if (parts.size() >= 3) m.encoding = parts[2];
        // Channels stay 0 when the entry does not give them.
        m.channels = static_cast<uint32_t>(channels);
    }
    *result = std::move(parsed);
    return true;
}

KivSessionReader::Result KivSessionReader::read(const std::string& kiv_file) {
    std::ifstream in(kiv_file, std::ios::binary);
    if (!in) {
        Result r;
        r.error = "cannot read " + kiv_file;
        return r;
    }
    std::string text;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return parse(text);
}

KivSessionReader::Result KivSessionReader::parse(const std::string& text) {
    Result r;
    // Every failure clears the session, so a caller never sees half a parse.
    auto fail = [&r](int line, const std::string& what) {
        r.ok = false;
        r.error = "line " + std::to_string(line) + ": " + what;
        r.session = SessionDescription();
        return r;
    };
    if (text.size() > kMaxText) return fail(0, "the file is longer than " + std::to_string(kMaxText) + " bytes");
    SessionDescription s;
    bool magic = false;
    int line_no = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        const std::string line = trim(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
        ++line_no;
        if (line.empty() || line[0] == '#') continue;
        if (!magic) {
            // The first line that is neither blank nor a comment must be the writer's magic
            // exactly.
            if (line != KivSessionWriter::kMagic)
                return fail(line_no,
                            "wrong type \"" + line.substr(0, 40) + "\" (should be " + KivSessionWriter::kMagic + ")");
            magic = true;
            continue;
        }
        const size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        unsigned long n = 0;
        if (key == "session_date") continue;
        if (key == "session_name") {
            s.name = value;
            continue;
        }
        if (key == "session_desc") {
            s.desc = line2desc(value);
            continue;
        }
        if (key == "session_max_ttl") {
            if (!decimal(value, 255, &n))
                return fail(line_no, "session_max_ttl \"" + value + "\" is not a number from 0 to 255");
            continue;  // the media's TTLs give the scope
        }
        // Any other key must be a medium number followed by '='.
        if (!decimal(key, 0xffffffffUL, &n) || eq == std::string::npos)
            return fail(line_no, "unknown pattern \"" + key.substr(0, 40) + "\"");
        // Lines "1=…", "1=…", "2=…" are accepted. "3=…" after medium 1 fails, and so does "0=…"
        // before any medium, because n == 0 is refused.
        if (n == s.media.size() + 1) {
            s.media.emplace_back();
            s.media.back().protocol = "RTP/AVP";
            s.media.back().media = "audio";
        } else if (n != s.media.size() || n == 0) {
            return fail(line_no, "unknown pattern \"" + key + "\"");
        }
        MediaDescription& m = s.media.back();
        const size_t eq2 = value.find('=');
        const std::string mkey = value.substr(0, eq2);
        const std::string mvalue = eq2 == std::string::npos ? "" : value.substr(eq2 + 1);
        if (mkey == "media_name")
            m.name = mvalue;
        else if (mkey == "media_desc")
            m.desc = mvalue;
        else if (mkey == "media_ip") {
            m.group = mvalue;
            // A colon in the group text marks it as IPv6; nothing else is checked here.
            m.ipv6 = mvalue.find(':') != std::string::npos;
        } else if (mkey == "media_port") {
            if (!decimal(mvalue, 65535, &n))
                return fail(line_no, "media_port \"" + mvalue + "\" is not a number from 0 to 65535");
            m.port = static_cast<uint16_t>(n);
        } else if (mkey == "media_ttl") {
            if (!decimal(mvalue, 255, &n))
                return fail(line_no, "media_ttl \"" + mvalue + "\" is not a number from 0 to 255");
            m.ttl = static_cast<int>(n);
        } else if (mkey == "media_rtpmap") {
            std::map<int, RtpMap> clocks;
            if (!parse_rtpmap(mvalue, &clocks))
                return fail(line_no, "media_rtpmap \"" + mvalue.substr(0, 40) +
                                         "\" is not a list of <payload type 96..127>/<clock in Hz>[/<encoding>[/<channels>]]");
            // Repeated media_rtpmap lines merge, and a later line wins for the same payload type.
            for (const auto& e : clocks) m.rtpmap[e.first] = e.second;
        } else if (mkey == "media_source") {
            // A media_source line replaces earlier ones. Spaces, commas and tabs separate the
            // names, and the added space flushes the last name.
            m.sources.clear();
            std::string word;
            for (char c : mvalue + " ") {
                if (c == ' ' || c == ',' || c == '\t') {
                    if (!word.empty()) m.sources.push_back(word);
                    word.clear();
                } else {
                    word += c;
                }
            }
        } else if (mkey == "media_iface") {
            m.iface = mvalue;
        } else if (mkey == "media_type" || mkey == "media_scope" || mkey == "media_cid" || mkey == "media_cmd" ||
                   mkey == "media_mute") {
            // Not part of a description: the recording and the player need them, formats do not.
        } else {
            return fail(line_no, "unknown pattern \"" + mkey.substr(0, 40) + "\"");
        }
    }
    // An empty file, or one of only comments, fails here.
    if (!magic) return fail(line_no, "EOF reached before the magic line");
    r.ok = true;
    r.session = std::move(s);
    return r;
}
