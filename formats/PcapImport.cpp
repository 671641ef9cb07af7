/*
 * Builds a session from a pcap capture. CaptureReader hands over every UDP datagram, which is
 * grouped by destination address and port and classed as RTP, RTCP or other. Each destination
 * carrying RTP becomes a medium; it also takes the datagrams of the port above as control when
 * that port carries no RTP. Each medium's datagrams go to a RecordingBuilder in capture order.
 * After writing warnings for skipped datagrams and capture problems, import checks that the
 * session file and every recording name are free. It then writes the recordings against the
 * earliest first time of all media, then the session file, and removes what it wrote if a step
 * fails.
 */
#include "formats/PcapImport.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "formats/KivSessionWriter.h"
#include "formats/RecordingBuilder.h"
#include "formats/RecordingProbe.h"

namespace {

enum class Kind { kRtp, kRtcp, kOther };

// RTP and RTCP version 2; RTCP packet types 200..207 sit where RTP has
// the marker bit and payload type.
Kind kind_of(const uint8_t* p, size_t n) {
    if (n < 8 || (p[0] >> 6) != 2) return Kind::kOther;
    if (p[1] >= 200 && p[1] <= 207) return Kind::kRtcp;
    if (n < 12) return Kind::kOther;
    return Kind::kRtp;
}

// Tallies for one (address, port) pair. address, ipv6, port and ttl come from the first datagram
// seen; payload_types keeps the order types first appear.
struct Destination {
    std::string address;
    bool ipv6 = false;
    uint16_t port = 0;
    int ttl = 0;
    size_t rtp = 0, rtcp = 0, other = 0;
    std::vector<int> payload_types;
    // The datagrams kept (RTP and RTCP), with their kind.
    struct Kept {
        // Counts only kept datagrams; it restores capture order after the datagrams of two
        // destinations are merged.
        size_t index;  // position in the capture
        uint64_t time_us;
        bool control;
        uint32_t source;
        std::string bytes;
    };
    std::vector<Kept> kept;
};

}  // namespace

PcapImport::Result PcapImport::import(const std::string& capture, const std::string& kiv_file) {
    Result r;
    using Key = std::pair<std::string, uint16_t>;
    std::map<Key, Destination> dests;
    // The map is for lookup; this vector numbers the media in the order their destinations first
    // appear.
    std::vector<Key> order;  // destinations in order of their first datagram
    CaptureReader reader;
    size_t counter = 0;
    // Called once per datagram; `stop` is the reason reading ended early, empty otherwise.
    std::string stop = reader.read(capture, [&](const UdpDatagram& d) {
        const Key key(d.destination, d.destination_port);
        auto it = dests.find(key);
        if (it == dests.end()) {
            it = dests.emplace(key, Destination()).first;
            it->second.address = d.destination;
            it->second.ipv6 = d.ipv6;
            it->second.port = d.destination_port;
            it->second.ttl = d.ttl;
            order.push_back(key);
        }
        Destination& dest = it->second;
        Kind k = kind_of(d.payload, d.size);
        // Payloads over 0xffff bytes are counted as other, as are datagrams that are not RTP or
        // RTCP.
        if (k == Kind::kOther || d.size > 0xffff) {
            ++dest.other;
            return;
        }
        if (k == Kind::kRtp) {
            ++dest.rtp;
            const int pt = d.payload[1] & 0x7f;
            if (std::find(dest.payload_types.begin(), dest.payload_types.end(), pt) == dest.payload_types.end())
                dest.payload_types.push_back(pt);
        } else {
            ++dest.rtcp;
        }
        dest.kept.push_back(Destination::Kept{counter++, d.time_us, k == Kind::kRtcp, d.source_v4,
                                              std::string(reinterpret_cast<const char*>(d.payload), d.size)});
    });
    r.counts = reader.counts();
    // With no frame read, the stop reason is the error. If some frames were read, it becomes a
    // warning and what was read is imported.
    if (!stop.empty() && r.counts.frames == 0) {
        r.error = stop;
        return r;
    }
    if (!stop.empty()) r.warnings.push_back(stop);

    // Media: every destination with RTP, joined by the RTCP of the port above.
    std::vector<std::unique_ptr<RecordingBuilder>> builders;
    std::map<Key, bool> used;
    // The datagrams of a medium go to its recording in capture order, so
    // that datagrams of the same time keep the order they were captured in.
    // The bytes move into the recording (a capture is held once).
    auto take = [&](std::vector<Destination::Kept*>& kept, RecordingBuilder& b) {
        // Needed because the control port's datagrams are appended after the data port's. The
        // moved bytes leave the Kept entries empty, and `used` keeps any destination from being
        // taken twice.
        std::sort(kept.begin(), kept.end(),
                  [](const Destination::Kept* x, const Destination::Kept* y) { return x->index < y->index; });
        for (Destination::Kept* k : kept) b.add(k->time_us, k->control, std::move(k->bytes), k->source);
    };
    for (const Key& key : order) {
        Destination& d = dests[key];
        // Skips destinations without RTP and destinations already taken as another medium's
        // control port.
        if (d.rtp == 0 || used.count(key)) continue;
        auto b = std::make_unique<RecordingBuilder>();
        std::vector<Destination::Kept*> kept;
        for (Destination::Kept& k : d.kept) kept.push_back(&k);
        used[key] = true;
        size_t control = d.rtcp;
        auto above = dests.find(Key(d.address, static_cast<uint16_t>(d.port + 1)));
        // For example, RTP on 5004 and RTCP on 5005 form one medium whose control count adds the
        // RTCP of both ports. The port < 0xffff test keeps port + 1 from wrapping to 0.
        if (d.port < 0xffff && above != dests.end() && above->second.rtp == 0) {
            for (Destination::Kept& k : above->second.kept) kept.push_back(&k);
            used[above->first] = true;
            control += above->second.rtcp;
        }
        take(kept, *b);
        MediaDescription m;
        m.media = RecordingProbe::media_word(d.payload_types, "media");
        m.group = d.address;
        m.ipv6 = d.ipv6;
        m.ttl = d.ttl;
        m.port = d.port;
        m.protocol = "RTP/AVP";
        m.formats = d.payload_types;
        std::string name = m.media;
        // When the word is already a medium name, _2, _3 and so on are tried until one is unused.
        for (int n = 2; std::any_of(r.session.media.begin(), r.session.media.end(),
                                    [&name](const MediaDescription& o) { return o.name == name; });
             ++n)
            name = m.media + "_" + std::to_string(n);
        m.name = name;
        m.desc = d.address + "/" + std::to_string(d.port);
        r.session.media.push_back(m);
        r.data_packets.push_back(d.rtp);
        r.control_packets.push_back(control);
        builders.push_back(std::move(b));
    }
    for (const Key& key : order) {
        const Destination& d = dests.at(key);
        if (used.count(key) && d.other == 0) continue;
        // A used destination reports only its other datagrams. An unused one, which has no RTP and
        // was not joined, reports every datagram it had.
        const size_t skipped = used.count(key) ? d.other : d.rtp + d.rtcp + d.other;
        r.warnings.push_back(std::to_string(skipped) + " datagrams to " + d.address + " port " +
                             std::to_string(d.port) + " are not RTP of a medium; skipped");
    }
    const CaptureReader::Counts& c = r.counts;
    if (c.truncated) r.warnings.push_back(std::to_string(c.truncated) + " packets cut short by the capture; skipped");
    if (c.malformed) r.warnings.push_back(std::to_string(c.malformed) + " malformed packets; skipped");
    if (c.fragments_incomplete)
        r.warnings.push_back(std::to_string(c.fragments_incomplete) + " fragmented datagrams incomplete; skipped");
    if (c.ipv6_fragments)
        r.warnings.push_back(std::to_string(c.ipv6_fragments) + " IPv6 fragments not put together; skipped");
    // Checked after the warnings are built, so a failed import still explains what the capture
    // held.
    if (builders.empty()) {
        r.error = "the capture holds no RTP";
        return r;
    }

    // Every name is checked before anything is written, so undo only ever removes files this
    // import created.
    if (RecordingBuilder::exists(kiv_file)) {
        r.error = "the session file " + kiv_file + " exists already";
        return r;
    }
    for (size_t i = 0; i < builders.size(); ++i) {
        const std::string prefix = KivSessionWriter::data_prefix(kiv_file, static_cast<int>(i + 1));
        if (RecordingBuilder::exists(prefix + ".rec") || RecordingBuilder::exists(prefix + ".idx")) {
            r.error = "the recording " + prefix + ".rec/.idx exists already";
            return r;
        }
    }
    const size_t slash = capture.rfind('/');
    // The session is named after the capture's file name without its directory.
    r.session.name = capture.substr(slash == std::string::npos ? 0 : slash + 1);
    r.session.desc = "Imported from the capture " + r.session.name;
    uint64_t base = 0;
    // The smallest first time of all media, passed to every builder as their common time origin.
    for (size_t i = 0; i < builders.size(); ++i)
        if (i == 0 || builders[i]->first_time_us() < base) base = builders[i]->first_time_us();
    // A failure part way removes what this import wrote: nothing is left
    // half imported (the names were checked to be free above).
    auto undo = [&](size_t written) {
        for (size_t i = 0; i < written; ++i) {
            const std::string prefix = KivSessionWriter::data_prefix(kiv_file, static_cast<int>(i + 1));
            std::remove((prefix + ".rec").c_str());
            std::remove((prefix + ".idx").c_str());
        }
    };
    for (size_t i = 0; i < builders.size(); ++i) {
        std::string err = builders[i]->write(KivSessionWriter::data_prefix(kiv_file, static_cast<int>(i + 1)), base);
        if (!err.empty()) {
            // Recording i's own files are removed as well, unless its error says they existed
            // already; e.g. a failure at i = 2 removes media 1..3, or 1..2 in that case.
            undo(i + (err.find("exists already") == std::string::npos ? 1 : 0));
            r.error = err;
            return r;
        }
    }
    // The session file comes last; if it fails, every recording and the session file are removed.
    r.error = KivSessionWriter::write(kiv_file, r.session);
    if (!r.error.empty()) {
        undo(builders.size());
        std::remove(kiv_file.c_str());
    }
    return r;
}
