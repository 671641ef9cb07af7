/*
 * Builds the `info` report from the files alone. read_info turns a session file or a lone index
 * file into a SessionInfo, and scans each medium's index and record pair once with scan_recording
 * to count records, packets, bytes, RTP sources, user marks and gaps. For a session file,
 * KivSessionReader supplies the medium names. The media types come straight from the file's
 * "N=media_type=T" lines and are used to rebuild each recording prefix. info_text and info_json
 * then render that same SessionInfo without reopening anything, so read_info must run first.
 */
#include "tool/Info.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "formats/JsonText.h"
#include "formats/KivSessionReader.h"
#include "storage/KivFile.h"

namespace kivtool {
namespace {

// Formats milliseconds as HH:MM:SS.mmm, so 3723004 ms gives 01:02:03.004. Hours are not wrapped,
// and a length past 99 hours simply widens the hour field.
std::string hms(uint32_t ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%02u:%02u:%02u.%03u", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return b;
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The size test comes first, so the offset s.size() - tail.size() cannot wrap around for a
    // name shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string dir_of(const std::string& file) {
    size_t slash = file.rfind('/');
    // A name without a slash lives in ".", and a file right under the root keeps "/" rather than
    // an empty directory: "/a.kiv" gives "/" and "x/y/a.kiv" gives "x/y".
    return slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
}

std::string base_of(const std::string& file) {
    size_t slash = file.rfind('/');
    // The directory is cut off before the last dot is sought, so dots in directory names are
    // ignored: "x/y/talk.v1.kiv" gives "talk.v1".
    std::string b = slash == std::string::npos ? file : file.substr(slash + 1);
    size_t dot = b.rfind('.');
    return dot == std::string::npos ? b : b.substr(0, dot);
}

// The protocol word of a recording's file name as the session gives it.
std::string protocol_of(int media_type) {
    switch (media_type) {
    case 2: return "vat";
    case 0: return "none";
    default: return "rtp";
    }
}

// The media types of a session file ("N=media_type=T"), which the session
// reader leaves out.
std::vector<int> media_types(const std::string& kiv_file, size_t n) {
    // A medium without such a line keeps type 1, which protocol_of turns into "rtp"; an unreadable
    // file leaves every medium at that default.
    std::vector<int> types(n, 1);
    std::ifstream in(kiv_file);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find("=media_type=");
        if (eq == std::string::npos) continue;
        // atoi reads the leading medium number and stops at the first '='. The offset 12 is the
        // length of "=media_type=", so "3=media_type=2" sets medium 3 to type 2.
        int i = std::atoi(line.c_str());
        int t = std::atoi(line.c_str() + eq + 12);
        // Numbers outside 1..n are ignored, so a stray line cannot index past the vector.
        if (i >= 1 && static_cast<size_t>(i) <= n) types[i - 1] = t;
    }
    return types;
}

void scan_recording(MediumInfo* m, uint32_t blank_ms) {
    KivFile f(0);
    // Any result other than the two open modes counts as failure and leaves present false, with
    // the reason in error.
    int rc = f.open(m->prefix, 1);
    if (rc != KIV_READ_ONLY && rc != KIV_READ_WRITE) {
        m->error = "cannot open " + m->prefix + ".idx / .rec";
        return;
    }
    // The recording counts as present once it opens, even if seeking to its start fails below; it
    // then reports only its length.
    m->present = true;
    m->length_ms = f.length();
    if (f.goto_start() != KIV_OK) return;
    bool have_last = false;
    uint32_t last = 0;
    for (;;) {
        Kiv_Hdr h;
        std::unique_ptr<char[]> payload;
        rc = f.read(&h, &payload);
        // KIV_END arrives with the last record still filled in, so that record is counted before
        // the loop breaks below. Any other result stops the loop without counting.
        if (rc != KIV_OK && rc != KIV_END) break;
        ++m->records;
        // Both data and session-channel records count as packets and payload bytes, while
        // data_packets counts the data channel alone.
        if (h.channel == KIV_CH_DATA || h.channel == KIV_CH_SESSION) {
            ++m->packets;
            m->bytes += h.len;
        }
        if (h.channel == KIV_CH_DATA) ++m->data_packets;
        // RTP version 2 data packets name their source in bytes 8..11.
        if (h.channel == KIV_CH_DATA && payload && h.len >= 12 &&
            (static_cast<uint8_t>(payload[0]) & 0xC0) == 0x80) {
            const auto* p = reinterpret_cast<const uint8_t*>(payload.get());
            // The source identifier is assembled most significant byte first, in network byte
            // order.
            uint32_t ssrc = (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11];
            if (std::find(m->sources.begin(), m->sources.end(), ssrc) == m->sources.end())
                m->sources.push_back(ssrc);
        }
        // Only the five user bits are kept in a mark, so other flag bits never create a mark or
        // appear in one.
        if (h.flags & (USER1 | USER2 | USER3 | USER4 | USER5))
            m->marks.push_back({h.ts, static_cast<uint8_t>(h.flags & (USER1 | USER2 | USER3 | USER4 | USER5))});
        // A blank is the span between two consecutive records at least blank_ms apart. With
        // blank_ms 5000, records at 10000 and 16000 give {10000, 16000}. A timestamp that goes
        // backwards is skipped, and blank_ms 0 turns the search off.
        if (have_last && blank_ms > 0 && h.ts >= last && h.ts - last >= blank_ms) m->blanks.push_back({last, h.ts});
        have_last = true;
        last = h.ts;
        if (rc == KIV_END) break;
    }
    f.close();
}
std::string mark_names(uint8_t flags) {
    std::string out;
    // Names each set user bit by its position: bit USER1 << i becomes i + 1, so USER1 and USER1 <<
    // 2 give "1,3".
    for (int i = 0; i < 5; ++i) {
        if (flags & (USER1 << i)) {
            if (!out.empty()) out += ",";
            out += std::to_string(i + 1);
        }
    }
    return out;
}

}  // namespace

bool read_info(const std::string& file, uint32_t blank_ms, SessionInfo* out, std::string* error) {
    *out = SessionInfo{};
    // Starting from an empty SessionInfo means a reused one carries nothing over.
    out->file = file;
    if (ends_with(file, ".idx")) {
        MediumInfo m;
        m.number = 1;
        m.name = base_of(file);
        // Drops the four characters of ".idx" to get the prefix that KivFile opens as .idx and
        // .rec.
        m.prefix = file.substr(0, file.size() - 4);
        std::ifstream probe(file);
        // For a lone index file, an unreadable file or a recording that will not open fails the
        // whole call. A session medium in the same state only gets an error in its MediumInfo.
        if (!probe) {
            *error = "cannot read " + file;
            return false;
        }
        scan_recording(&m, blank_ms);
        if (!m.present) {
            *error = m.error;
            return false;
        }
        out->media.push_back(std::move(m));
        return true;
    }
    KivSessionReader::Result r = KivSessionReader::read(file);
    if (!r.ok) {
        *error = file + ": " + r.error;
        return false;
    }
    out->name = r.session.name;
    const std::vector<int> types = media_types(file, r.session.media.size());
    const std::string dir = dir_of(file);
    const std::string prefix = base_of(file);
    for (size_t i = 0; i < r.session.media.size(); ++i) {
        MediumInfo m;
        m.number = static_cast<int>(i + 1);
        m.name = r.session.media[i].name;
        // For example, medium 2 of "talks/demo.kiv" with type 2 is looked for as
        // "talks/demo_vat_2".
        m.prefix = dir + "/" + prefix + "_" + protocol_of(types[i]) + "_" + std::to_string(i + 1);
        // A missing recording is still pushed, with present false, and the call still succeeds.
        scan_recording(&m, blank_ms);
        out->media.push_back(std::move(m));
    }
    return true;
}

std::string info_text(const SessionInfo& info) {
    std::ostringstream o;
    o << "file: " << info.file << "\n";
    if (!info.name.empty()) o << "session: " << info.name << "\n";
    uint32_t length = 0;
    // The reported length is that of the longest medium; absent media keep length 0 and do not
    // count.
    for (const auto& m : info.media) length = std::max(length, m.length_ms);
    o << "length: " << hms(length) << "\n";
    o << "media: " << info.media.size() << "\n";
    for (const auto& m : info.media) {
        o << "medium " << m.number << " (" << m.name << "): ";
        if (!m.present) {
            o << "no recording (" << m.error << ")\n";
            continue;
        }
        o << "length " << hms(m.length_ms) << ", " << m.packets << " packets, " << m.bytes << " bytes, "
          << m.sources.size() << " sources, " << m.marks.size() << " index marks, " << m.blanks.size()
          << " blanks\n";
        for (uint32_t s : m.sources) {
            char b[16];
            // Each source prints as eight zero-padded hex digits.
            std::snprintf(b, sizeof b, "0x%08" PRIx32, s);
            o << "  source " << b << "\n";
        }
        for (const auto& k : m.marks) o << "  mark " << hms(k.ts) << " user " << mark_names(k.flags) << "\n";
        for (const auto& b : m.blanks) o << "  blank " << hms(b.start) << " - " << hms(b.end) << "\n";
    }
    return o.str();
}

std::string info_json(const SessionInfo& info) {
    std::ostringstream o;
    uint32_t length = 0;
    for (const auto& m : info.media) length = std::max(length, m.length_ms);
    o << "{\"file\":" << json_quoted(info.file) << ",\"session\":" << json_quoted(info.name)
      << ",\"length_ms\":" << length << ",\"media\":[";
    for (size_t i = 0; i < info.media.size(); ++i) {
        const MediumInfo& m = info.media[i];
        if (i) o << ",";
        o << "{\"number\":" << m.number << ",\"name\":" << json_quoted(m.name)
          << ",\"recording\":" << json_quoted(m.prefix) << ",\"present\":" << (m.present ? "true" : "false");
        if (!m.present) {
            // An absent medium's object closes here with just its error, leaving out every count.
            o << ",\"error\":" << json_quoted(m.error) << "}";
            continue;
        }
        o << ",\"length_ms\":" << m.length_ms << ",\"records\":" << m.records << ",\"packets\":" << m.packets << ",\"data_packets\":" << m.data_packets << ",\"bytes\":" << m.bytes
          << ",\"sources\":[";
        // Sources are plain decimal numbers here, unlike the hex of the text report.
        for (size_t k = 0; k < m.sources.size(); ++k) o << (k ? "," : "") << m.sources[k];
        o << "],\"marks\":[";
        for (size_t k = 0; k < m.marks.size(); ++k)
            o << (k ? "," : "") << "{\"ts_ms\":" << m.marks[k].ts << ",\"flags\":" << int{m.marks[k].flags} << "}";
        o << "],\"blanks\":[";
        for (size_t k = 0; k < m.blanks.size(); ++k)
            o << (k ? "," : "") << "{\"start_ms\":" << m.blanks[k].start << ",\"end_ms\":" << m.blanks[k].end << "}";
        o << "]}";
    }
    o << "]}\n";
    return o.str();
}

}  // namespace kivtool
