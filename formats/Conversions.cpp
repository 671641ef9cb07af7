/*
 * Converts between session files with their recordings and SDP, pcap and rtpdump files, each call
 * returning an Outcome. Imports first refuse an existing target session file, then hand the work
 * to the format's importer and copy its warnings and counts into the Outcome. Exports read the
 * session through read_session, which checks the medium number, find each medium's recording with
 * recording_prefix and pass it to the exporter. Unless a start time is given, time stamps start at
 * recording_start_us, the data file's modification time less the recording's length.
 */
#include "formats/Conversions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "formats/KivSessionReader.h"
#include "formats/KivSessionWriter.h"
#include "formats/PcapExport.h"
#include "formats/PcapImport.h"
#include "formats/RecordingBuilder.h"
#include "formats/RecordingProbe.h"
#include "formats/RtpDump.h"
#include "formats/SdpReader.h"
#include "formats/SdpWriter.h"
#include "net/McastAddress.h"
#include "storage/KivFile.h"

namespace conversions {

namespace {

// The Outcome has only the message set, so ok stays false and packets, media and warnings stay
// empty.
Outcome failed(const std::string& message) {
    Outcome o;
    o.message = message;
    return o;
}

bool ipv4_multicast(const std::string& group) {
    in_addr a{};
    return inet_pton(AF_INET, group.c_str(), &a) == 1 && IN_MULTICAST(ntohl(a.s_addr));
}

bool file_exists(const std::string& name) {
    struct stat st {};
    // Any successful stat counts, so a directory of that name also "exists".
    return stat(name.c_str(), &st) == 0;
}

// A regular file read whole, at most `limit` bytes; false with *error set.
bool read_small_file(const std::string& name, size_t limit, std::string* text, std::string* error) {
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) {
        *error = "cannot read " + name + ": no such file";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "cannot read " + name + ": not a regular file";
        return false;
    }
    // The size is checked before the file is opened, so an oversized file is never loaded. With
    // kMaxSdpFile (1 << 20), a file of 1048577 bytes is refused.
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        *error = name + " is longer than " + std::to_string(limit) + " bytes";
        return false;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        *error = "cannot read " + name;
        return false;
    }
    // Binary mode keeps the bytes as they are, including carriage returns.
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string medium_label(const MediaDescription& m, size_t n) {
    // n is 1-based as the user counts, and an unnamed medium shows its media kind: "medium 2
    // (video)".
    return "medium " + std::to_string(n) + " (" + (m.name.empty() ? m.media : m.name) + ")";
}

std::string plural(size_t n, const char* word) {
    // plural(1, "packet") gives "1 packet"; plural(0, "packet") gives "0 packets".
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string media_count(size_t n) { return std::to_string(n) + (n == 1 ? " medium" : " media"); }

// The session file read, with its media checked against the recordings
// asked for (medium 0: all).
bool read_session(const std::string& kiv_file, int medium, SessionDescription* s, std::string* error) {
    KivSessionReader::Result r = KivSessionReader::read(kiv_file);
    if (!r.ok) {
        *error = r.error.rfind("cannot read", 0) == 0 ? r.error : kiv_file + ": " + r.error;
        return false;
    }
    if (r.session.media.empty()) {
        *error = "the session " + kiv_file + " has no media";
        return false;
    }
    // Medium 0 means all media, so the accepted range is 0..size. With three media, 0 to 3 pass
    // and 4 or -1 fail.
    if (medium < 0 || static_cast<size_t>(medium) > r.session.media.size()) {
        *error = "the session " + kiv_file + " has no medium " + std::to_string(medium) + " (it has " +
                 std::to_string(r.session.media.size()) + ")";
        return false;
    }
    *s = std::move(r.session);
    return true;
}

bool has_recording(const std::string& prefix) {
    // A recording needs both its data (.rec) and its index (.idx) file.
    return file_exists(prefix + ".rec") && file_exists(prefix + ".idx");
}

}  // namespace

std::string recording_prefix(const std::string& kiv_file, int n) {
    const std::string rtp = KivSessionWriter::data_prefix(kiv_file, n);
    if (has_recording(rtp)) return rtp;
    const std::string tail = "_rtp_" + std::to_string(n);
    // The vat name drops as many trailing characters as "_rtp_<n>" has and appends "_vat_<n>".
    // When neither recording exists, the RTP prefix is returned, so messages name that one.
    const std::string vat = rtp.substr(0, rtp.size() - tail.size()) + "_vat_" + std::to_string(n);
    return has_recording(vat) ? vat : rtp;
}

uint64_t recording_start_us(const std::string& prefix) {
    struct stat st {};
    if (stat((prefix + ".rec").c_str(), &st) != 0) return 0;
    KivFile f(0);
    // The recording must open read-only; any other result gives 0, meaning an unknown start.
    if (f.open(prefix, 1) != KIV_READ_ONLY) return 0;
    // f.length() is scaled by 1000 to get µs. For a length of 60000, an mtime of 1000 s gives
    // 1000000000 - 60000000 = 940000000 µs.
    const uint64_t length_us = static_cast<uint64_t>(f.length()) * 1000;
    f.close();
    const uint64_t written_us =
        static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000 + static_cast<uint64_t>(st.st_mtim.tv_nsec / 1000);
    // A length longer than the time since 1970 gives 0, not a wrapped value.
    return written_us > length_us ? written_us - length_us : 0;
}

Outcome import_sdp_text(const std::string& text, const std::string& origin, const std::string& kiv_file) {
    if (kiv_file.empty()) return failed("no session file named");
    // The check comes before parsing, so an existing session file is never touched.
    if (file_exists(kiv_file)) return failed("the session file " + kiv_file + " exists already");
    SdpReader::Result r = SdpReader::parse(text);
    if (!r.ok) return failed(origin + ": " + r.error);
    Outcome o;
    o.warnings = r.warnings;
    // The whole session is copied, then its media are cleared and refilled with only those that
    // pass the checks below.
    SessionDescription s = r.session;
    s.media.clear();
    for (size_t i = 0; i < r.session.media.size(); ++i) {
        const MediaDescription& m = r.session.media[i];
        const std::string label = medium_label(m, i + 1);
        // The reader has reported the m= lines of other protocols already.
        if (m.protocol.rfind("RTP/", 0) != 0) continue;
        if (m.port == 0) {
            o.warnings.push_back(label + ": port 0 (not in use), left out");
            continue;
        }
        // IPv6 groups are checked by McastAddress, IPv4 groups by ipv4_multicast. Either failure
        // ends the whole import, naming the medium.
        if (m.ipv6) {
            sockaddr_storage group{};
            if (!McastAddress::parse_numeric(m.group, &group) || !McastAddress::is_multicast(group))
                return failed(origin + ": " + label + ": \"" + m.group + "\" is not an IPv6 multicast group");
        } else if (!ipv4_multicast(m.group)) {
            return failed(origin + ": " + label + ": \"" + m.group + "\" is not an IPv4 multicast group");
        }
        // A group that needs named senders (232/8, ff3x::) gets them from
        // the description's source filter; without one, or with sources of
        // the other family, the session could not be recorded.
        sockaddr_storage group{};
        // join_problem is asked with the medium's own source list and no interface. A non-empty
        // answer means the group cannot be joined as described.
        if (McastAddress::parse_numeric(m.group, &group)) {
            const std::string why = McastAddress::join_problem(group, McastJoin{m.sources, ""});
            if (!why.empty()) return failed(origin + ": " + label + ": " + why);
        }
        if (m.address_count > 1)
            o.warnings.push_back(label + ": only the first of " + std::to_string(m.address_count) +
                                 " addresses is used");
        s.media.push_back(m);
    }
    // Being left with no medium is a failure even when every medium was only warned about.
    if (s.media.empty()) return failed(origin + ": the description has no RTP medium that can be recorded");
    const std::string error = KivSessionWriter::write(kiv_file, s);
    if (!error.empty()) {
        // The file did not exist before this call, so removing it after a failed write leaves
        // nothing behind.
        std::remove(kiv_file.c_str());
        return failed(error);
    }
    o.ok = true;
    o.media = s.media.size();
    o.message = "Imported \"" + s.name + "\" with " + media_count(s.media.size()) + " into " + kiv_file + ".";
    return o;
}

Outcome import_sdp(const std::string& sdp_file, const std::string& kiv_file) {
    std::string text, error;
    // Reading stops at kMaxSdpFile; the origin given to import_sdp_text is the file name.
    if (!read_small_file(sdp_file, kMaxSdpFile, &text, &error)) return failed(error);
    return import_sdp_text(text, sdp_file, kiv_file);
}

std::string sdp_text(const std::string& kiv_file, std::string* error) {
    SessionDescription s;
    if (!read_session(kiv_file, 0, &s, error)) return "";
    for (size_t i = 0; i < s.media.size(); ++i) {
        MediaDescription& m = s.media[i];
        // A session file keeps the clocks of dynamic types, not their
        // encodings: a mapping without an encoding name is left out.
        for (auto it = m.rtpmap.begin(); it != m.rtpmap.end();)
            it = it->second.encoding.empty() ? m.rtpmap.erase(it) : std::next(it);
        // A session file names no media kind; a medium's name often is one
        // ("video", "audio_2"), else its payload types tell.
        std::string kind = m.media.empty() ? "audio" : m.media;
        // The last listed word that begins the name wins; a name of "audio_2" gives the kind
        // "audio".
        for (const char* word : {"audio", "video", "text", "application"})
            if (m.name.rfind(word, 0) == 0) kind = word;
        m.media = kind;
        // Payload types already in the session are kept, and only a medium without any is probed
        // from its recording, if it has one.
        if (!m.formats.empty()) continue;
        const std::string prefix = recording_prefix(kiv_file, static_cast<int>(i + 1));
        if (!has_recording(prefix)) continue;
        m.formats = RecordingProbe::payload_types(prefix);
        // The probed payload types choose the media word, with the kind found from the name passed
        // as well.
        m.media = RecordingProbe::media_word(m.formats, kind);
    }
    return SdpWriter::write(s);
}

Outcome export_sdp(const std::string& kiv_file, const std::string& sdp_file) {
    std::string error;
    const std::string text = sdp_text(kiv_file, &error);
    // An empty text is taken as failure, with the error left by sdp_text.
    if (text.empty()) return failed(error);
    std::ofstream out(sdp_file, std::ios::binary | std::ios::trunc);
    if (!out) return failed("cannot write " + sdp_file);
    out << text;
    out.close();
    // Checking the stream after close also catches write errors that show only when the buffer is
    // flushed.
    if (!out) return failed("writing " + sdp_file + " failed");
    Outcome o;
    o.ok = true;
    SessionDescription s;
    // The session is read again only to count its media. Its result is not checked, since sdp_text
    // has just read the same file.
    read_session(kiv_file, 0, &s, &error);
    o.media = s.media.size();
    o.message = "Wrote the description of " + media_count(o.media) + " to " + sdp_file + ".";
    return o;
}

Outcome export_pcap(const std::string& kiv_file, const std::string& pcap_file, int medium, uint64_t start_us) {
    SessionDescription s;
    std::string error;
    if (!read_session(kiv_file, medium, &s, &error)) return failed(error);
    std::vector<PcapExport::Medium> media;
    for (size_t i = 0; i < s.media.size(); ++i) {
        // With medium 0, every medium is taken; otherwise only the one with that 1-based number.
        if (medium != 0 && static_cast<size_t>(medium) != i + 1) continue;
        const MediaDescription& m = s.media[i];
        const std::string prefix = recording_prefix(kiv_file, static_cast<int>(i + 1));
        if (!has_recording(prefix)) {
            // A missing recording fails when one medium is asked for; with all media, that medium
            // is just skipped.
            if (medium != 0) return failed(medium_label(m, i + 1) + " has no recording (" + prefix + ".rec)");
            continue;
        }
        // Any group text with a colon is refused here; a dotted address that is not multicast
        // still passes.
        if (!ipv4_multicast(m.group) && m.group.find(':') != std::string::npos)
            return failed(medium_label(m, i + 1) + ": \"" + m.group + "\" is not an IPv4 address");
        media.push_back(PcapExport::Medium{prefix, m.group, m.port, m.ttl});
    }
    if (media.empty()) return failed("the session " + kiv_file + " has no recordings");
    // With no start given, the first exported medium's recording sets the start for all of them.
    if (start_us == 0) start_us = recording_start_us(media.front().prefix);
    PcapExport::Result r = PcapExport::write(media, pcap_file, start_us);
    if (!r.error.empty()) return failed(r.error);
    Outcome o;
    o.ok = true;
    o.packets = r.packets;
    o.media = media.size();
    o.message = "Wrote " + plural(r.packets, "packet") + " to " + pcap_file + ".";
    if (r.skipped > 0) o.warnings.push_back(plural(r.skipped, "record") + " without a datagram left out");
    return o;
}

Outcome import_capture(const std::string& capture, const std::string& kiv_file) {
    if (kiv_file.empty()) return failed("no session file named");
    if (file_exists(kiv_file)) return failed("the session file " + kiv_file + " exists already");
    if (!file_exists(capture)) return failed("cannot read " + capture + ": no such file");
    PcapImport::Result r = PcapImport::import(capture, kiv_file);
    if (!r.error.empty()) {
        Outcome o = failed(r.error);
        o.warnings = r.warnings;
        return o;
    }
    Outcome o;
    o.ok = true;
    o.warnings = r.warnings;
    o.media = r.session.media.size();
    // The packet count adds the data and control datagrams of every medium.
    for (size_t n : r.data_packets) o.packets += n;
    for (size_t n : r.control_packets) o.packets += n;
    o.message = "Imported " + plural(o.packets, "packet") + " of " + media_count(o.media) + " into " + kiv_file + ".";
    return o;
}

Outcome export_rtpdump(const std::string& kiv_file, int medium, const std::string& rtpdump_file, uint64_t start_us) {
    // rtpdump holds one medium, so 0 ("all"), which read_session would accept, is refused here.
    if (medium < 1) return failed("name the medium to export (1 or more)");
    SessionDescription s;
    std::string error;
    if (!read_session(kiv_file, medium, &s, &error)) return failed(error);
    // read_session has checked that medium is at most the media count, so medium - 1 is a valid
    // index.
    const MediaDescription& m = s.media[static_cast<size_t>(medium - 1)];
    const std::string prefix = recording_prefix(kiv_file, medium);
    if (!has_recording(prefix)) return failed(medium_label(m, medium) + " has no recording (" + prefix + ".rec)");
    if (start_us == 0) start_us = recording_start_us(prefix);
    RtpDump::ExportResult r = RtpDump::export_medium(prefix, m.group, m.port, start_us, rtpdump_file);
    if (!r.error.empty()) return failed(r.error);
    Outcome o;
    o.ok = true;
    o.packets = r.packets;
    o.media = 1;
    o.message = "Wrote " + plural(r.packets, "packet") + " of " + medium_label(m, medium) + " to " + rtpdump_file + ".";
    return o;
}

Outcome import_rtpdump(const std::string& rtpdump_file, const std::string& kiv_file) {
    if (kiv_file.empty()) return failed("no session file named");
    if (file_exists(kiv_file)) return failed("the session file " + kiv_file + " exists already");
    if (!file_exists(rtpdump_file)) return failed("cannot read " + rtpdump_file + ": no such file");
    const std::string prefix = KivSessionWriter::data_prefix(kiv_file, 1);
    // The recording of medium 1 that the import would write is checked first, so an existing one
    // is not overwritten.
    if (RecordingBuilder::exists(prefix + ".rec") || RecordingBuilder::exists(prefix + ".idx"))
        return failed("the recording " + prefix + ".rec exists already");
    RtpDump::ImportResult r = RtpDump::import_session(rtpdump_file, kiv_file);
    Outcome o;
    o.warnings = r.warnings;
    // A failed import still returns the importer's warnings with its error.
    if (!r.error.empty()) {
        o.message = r.error;
        return o;
    }
    o.ok = true;
    o.media = 1;
    o.packets = r.data + r.control;
    o.message = "Imported " + plural(o.packets, "packet") + " for " + r.group + "/" + std::to_string(r.port) +
                " into " + kiv_file + ".";
    return o;
}

}  // namespace conversions
