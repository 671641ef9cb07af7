/*
 * Converts between one recording and an rtpdump file in either direction, and wraps the import
 * into a session of one medium. export_medium builds the whole file in memory and writes it in one
 * go. import_medium reads the whole file, checks its text line and header, collects the packets in
 * a RecordingBuilder and writes the recording with the offsets as times. import_session derives
 * the recording prefix from the session file name, imports, then probes the new recording for
 * payload types to describe the medium.
 */
#include "formats/RtpDump.h"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "formats/ByteReader.h"
#include "formats/KivSessionWriter.h"
#include "formats/RecordingBuilder.h"
#include "formats/RecordingProbe.h"
#include "storage/KivFile.h"

RtpDump::ExportResult RtpDump::export_medium(const std::string& prefix, const std::string& group, uint16_t port,
                                             uint64_t start_us, const std::string& out_file) {
    ExportResult r;
    in_addr g{};
    // The group is checked before the recording is opened, so a bad address touches no file.
    if (inet_pton(AF_INET, group.c_str(), &g) != 1) {
        r.error = "the group \"" + group + "\" is not an IPv4 address";
        return r;
    }
    KivFile file(0);
    int rc = file.open(prefix, 1);
    if (rc != KIV_READ_ONLY) {
        r.error = "cannot open the recording " + prefix + " (" + std::to_string(rc) + ")";
        return r;
    }
    // The text line comes first, then the 16-byte header; start_us = 1500000 splits into 1 s and
    // 500000 µs.
    std::string out = std::string(kMagic) + group + "/" + std::to_string(port) + "\n";
    put_u32(&out, static_cast<uint32_t>(start_us / 1000000u));
    put_u32(&out, static_cast<uint32_t>(start_us % 1000000u));
    // The address is converted to host order, the form put_u32 is given elsewhere too.
    put_u32(&out, ntohl(g.s_addr));
    put_u16(&out, port);
    put_u16(&out, 0);
    if (file.record_count() > 0) {
        file.goto_start();
        while (true) {
            Kiv_Hdr h;
            std::unique_ptr<char[]> data;
            rc = file.read(&h, &data);
            // KIV_END brings a final record, which is handled before the loop ends.
            if (rc != KIV_OK && rc != KIV_END) {
                r.error = "reading the recording " + prefix + " failed (" + std::to_string(rc) + ")";
                return r;
            }
            // Empty records, channels other than data and control, and records too long to fit the
            // 16-bit length with the 8-byte header (h.len 65530 would need 65538) are counted as
            // skipped.
            const bool usable = h.len > 0 && data && h.len <= 0xffff - kPacketHeader &&
                                (h.channel == KIV_CH_DATA || h.channel == KIV_CH_SESSION);
            if (usable) {
                put_u16(&out, static_cast<uint16_t>(h.len + kPacketHeader));
                // A data record holds the whole packet, so plen equals its length; 0 marks it as
                // RTCP.
                put_u16(&out, h.channel == KIV_CH_DATA ? h.len : 0);
                put_u32(&out, h.ts);
                out.append(data.get(), h.len);
                ++r.packets;
            } else {
                ++r.skipped;
            }
            if (rc == KIV_END) break;
        }
    }
    // The output is truncated and written even when no record was usable.
    std::ofstream f(out_file, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    f.close();
    // The stream state is checked after close() so that failures of both the write and the close
    // are reported.
    if (!f) r.error = "writing " + out_file + " failed";
    return r;
}

RtpDump::ImportResult RtpDump::import_medium(const std::string& in_file, const std::string& prefix) {
    ImportResult r;
    std::ifstream f(in_file, std::ios::binary);
    if (!f) {
        r.error = "cannot read " + in_file;
        return r;
    }
    // The whole file is read into memory, and the packets are parsed from that copy.
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t nl = bytes.find('\n');
    if (bytes.compare(0, std::strlen(kMagic), kMagic) != 0) {
        r.error = "not an rtpdump file (it does not start with \"#!rtpplay1.0 \")";
        return r;
    }
    // The magic is checked first so that a foreign file gets that message, not a complaint about
    // the line length.
    if (nl == std::string::npos || nl > kMaxLine) {
        r.error = "the address line does not end within " + std::to_string(kMaxLine) + " bytes";
        return r;
    }
    const std::string where = bytes.substr(std::strlen(kMagic), nl - std::strlen(kMagic));
    const size_t slash = where.rfind('/');
    unsigned long port = 0;
    const std::string port_text = slash == std::string::npos ? "" : where.substr(slash + 1);
    // Only 1 to 5 digits are accepted, so stoul cannot throw; 99999 passes here and is rejected by
    // the range check below.
    bool port_ok = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) port_ok = port_ok && c >= '0' && c <= '9';
    if (port_ok) port = std::stoul(port_text);
    in_addr g{};
    // When there is no slash, port_ok is already false, so the address is never taken from the
    // whole line.
    if (!port_ok || port > 0xffff || inet_pton(AF_INET, where.substr(0, slash).c_str(), &g) != 1) {
        r.error = "the address line \"" + where + "\" is not <IPv4 address>/<port>";
        return r;
    }
    r.group = where.substr(0, slash);
    r.port = static_cast<uint16_t>(port);

    ByteReader in(reinterpret_cast<const uint8_t*>(bytes.data()) + nl + 1, bytes.size() - nl - 1);
    uint32_t sec = 0, usec = 0, source = 0;
    uint16_t hport = 0, pad = 0;
    // Only the start time is kept. The source, port and padding are read just to move past them.
    if (!in.u32(&sec) || !in.u32(&usec) || !in.u32(&source) || !in.u16(&hport) || !in.u16(&pad)) {
        r.error = "the file ends inside its header";
        return r;
    }
    r.start_us = static_cast<uint64_t>(sec) * 1000000u + usec;

    RecordingBuilder rec;
    size_t cut = 0;
    while (in.remaining() > 0) {
        uint16_t length = 0, plen = 0;
        uint32_t offset = 0;
        // A truncated packet header ends the import with a warning, and the packets read so far
        // are kept.
        if (!in.u16(&length) || !in.u16(&plen) || !in.u32(&offset)) {
            r.warnings.push_back("the file ends inside a packet header after " +
                                 std::to_string(r.data + r.control + cut) + " packets");
            break;
        }
        const uint8_t* data = nullptr;
        // A length below 8 would make the payload size negative, so it stops the loop like a
        // payload running past the end of the file.
        if (length < kPacketHeader || !in.bytes(length - kPacketHeader, &data)) {
            r.warnings.push_back("packet " + std::to_string(r.data + r.control + cut + 1) +
                                 (length < kPacketHeader ? " has a length below its header" : " ends beyond the file"));
            break;
        }
        const size_t size = length - kPacketHeader;
        // When plen is 172 and only 100 bytes are stored, the packet is skipped; plen 0 (RTCP) is
        // never treated as cut.
        if (plen != 0 && plen > size) {
            ++cut;  // stored cut short: sending it would send a broken packet
            continue;
        }
        // Offsets in ms become µs, and write() is given base 0, so the record stamps equal the
        // offsets. The size is at most 65527 here, so add() never refuses.
        rec.add(static_cast<uint64_t>(offset) * 1000u, plen == 0, data, size);
        ++(plen == 0 ? r.control : r.data);
    }
    if (cut > 0) r.warnings.push_back(std::to_string(cut) + " packets stored cut short; skipped");
    // The recording is written even when no packet was kept.
    r.error = rec.write(prefix, 0);
    return r;
}

RtpDump::ImportResult RtpDump::import_session(const std::string& in_file, const std::string& kiv_file) {
    ImportResult r;
    // The session file is checked before importing, so a refusal writes no recording.
    if (RecordingBuilder::exists(kiv_file)) {
        r.error = "the session file " + kiv_file + " exists already";
        return r;
    }
    const std::string prefix = KivSessionWriter::data_prefix(kiv_file, 1);
    // The import's result replaces r entirely, including its group, port and warnings.
    r = import_medium(in_file, prefix);
    if (!r.error.empty()) return r;
    SessionDescription s;
    const size_t slash = in_file.rfind('/');
    s.name = in_file.substr(slash == std::string::npos ? 0 : slash + 1);
    s.desc = "Imported from the rtpdump file " + s.name;
    MediaDescription m;
    m.formats = RecordingProbe::payload_types(prefix);
    // The payload types found decide audio or video; anything else is called "media".
    m.media = RecordingProbe::media_word(m.formats, "media");
    m.name = m.media;
    m.group = r.group;
    m.port = r.port;
    m.protocol = "RTP/AVP";
    s.media.push_back(m);
    // If writing the session file fails, the recording already written stays in place.
    r.error = KivSessionWriter::write(kiv_file, s);
    return r;
}
