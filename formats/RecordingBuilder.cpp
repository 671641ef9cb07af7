/*
 * Collects datagrams in memory and writes them as one recording in time order, deriving each
 * record's time stamp, channel, sequence number and index marks. add() only stores a copy of the
 * bytes, first_time_us() gives a base the caller can pass to write(), and write() does all the
 * work at once: it sorts, checks the ms range, tracks per-source state in a map keyed by sender
 * and SSRC, and stops at the first failed write.
 */
#include "formats/RecordingBuilder.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "formats/ByteReader.h"
#include "storage/KivFile.h"

namespace {

// What the marks of one source depend on.
struct Source {
    // The ms time stamp of this source's last data record, compared with kSilenceMs to decide
    // NEW_TS.
    uint32_t last_data_ms = 0;
    int payload_type = -1;
};

// The identity of the source of a data packet: the sender and, for RTP
// version 2, the SSRC; version 1 and vat packets are told apart by sender.
std::pair<uint32_t, uint32_t> source_key(uint32_t sender, const std::string& b) {
    ByteReader in(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    uint32_t ssrc = 0;
    // Packets of other versions, or shorter than 8 bytes, keep SSRC 0 and so are told apart by
    // sender alone.
    if (!b.empty() && (static_cast<uint8_t>(b[0]) >> 6) == 2 && in.skip(8)) in.u32(&ssrc);
    return {sender, ssrc};
}

// The format word whose change is NEW_FMT: RTP v2 payload type, vat audio
// format plus length; -1 when there is none.
long format_of(const std::string& b) {
    if (b.size() < 2) return -1;
    const int version = static_cast<uint8_t>(b[0]) >> 6;
    if (version == 2) return static_cast<uint8_t>(b[1]) & 0x7f;
    // The vat format occupies bits 16..20 and the length the low 16 bits, so a length change also
    // counts as a new format: byte 1 = 0x03 with 160 bytes gives (3 << 16) | 160 = 196768.
    if (version == 0) return static_cast<long>(((static_cast<uint8_t>(b[1]) & 0x1f) << 16) | (b.size() & 0xffff));
    return -1;
}

}  // namespace

bool RecordingBuilder::exists(const std::string& name) {
    struct stat st;
    return ::lstat(name.c_str(), &st) == 0;
}

bool RecordingBuilder::add(uint64_t time_us, bool control, const uint8_t* data, size_t size, uint32_t source) {
    // Lengths above 65535 cannot fit the 16-bit record length. A null pointer is accepted only
    // with size 0, which stores an empty datagram.
    if (size > 0xffff || (size > 0 && data == nullptr)) return false;
    return add(time_us, control, std::string(reinterpret_cast<const char*>(data), size), source);
}

bool RecordingBuilder::add(uint64_t time_us, bool control, std::string&& bytes, uint32_t source) {
    if (bytes.size() > 0xffff) return false;
    packets_.push_back(Packet{time_us, control, source, std::move(bytes)});
    return true;
}

uint64_t RecordingBuilder::first_time_us() const {
    uint64_t t = 0;
    for (size_t i = 0; i < packets_.size(); ++i)
        if (i == 0 || packets_[i].time_us < t) t = packets_[i].time_us;
    return t;
}

std::string RecordingBuilder::write(const std::string& prefix, uint64_t base_us) const {
    // Both files are checked before anything is created, so a refusal leaves no partial recording.
    if (exists(prefix + ".rec") || exists(prefix + ".idx"))
        return "the recording " + prefix + ".rec/.idx exists already";
    // Time order; datagrams of the same time keep the order of the file.
    std::vector<const Packet*> order;
    order.reserve(packets_.size());
    for (const Packet& p : packets_) order.push_back(&p);
    // stable_sort keeps datagrams with equal times in the order they were added.
    std::stable_sort(order.begin(), order.end(),
                     [](const Packet* a, const Packet* b) { return a->time_us < b->time_us; });

    KivFile file(0);
    // Any code other than KIV_READ_WRITE is a failure and is reported as a number.
    int rc = file.open(prefix, 0);
    if (rc != KIV_READ_WRITE) return "cannot create the recording " + prefix + " (" + std::to_string(rc) + ")";
    std::map<std::pair<uint32_t, uint32_t>, Source> sources;
    std::pair<uint32_t, uint32_t> previous{0, 0};
    bool have_previous = false;
    for (const Packet* p : order) {
        // Datagrams before base_us are clamped to time 0 rather than wrapping around.
        const uint64_t since = p->time_us > base_us ? p->time_us - base_us : 0;
        Kiv_Hdr h;
        // Rounds to the nearest ms: 1499 µs gives 1 and 1500 µs gives 2.
        const uint64_t ms = (since + 500) / 1000;
        // 0xffffffff ms is about 49.7 days, the largest value the 32-bit time stamp holds.
        if (ms > 0xffffffffu) {
            file.close();
            return "the recording " + prefix + " would be longer than 49 days";
        }
        h.ts = static_cast<uint32_t>(ms);
        h.len = static_cast<uint16_t>(p->bytes.size());
        h.channel = p->control ? KIV_CH_SESSION : KIV_CH_DATA;
        h.flags = 0;
        const std::string& b = p->bytes;
        // Vat packets (version bits 0) and datagrams under 4 bytes have no sequence number at
        // bytes 2..3, so these lines do not set one.
        if (b.size() >= 4 && (static_cast<uint8_t>(b[0]) >> 6) != 0)
            h.seq = static_cast<uint16_t>((static_cast<uint8_t>(b[2]) << 8) | static_cast<uint8_t>(b[3]));
        if (!p->control) {
            auto key = source_key(p->source, b);
            auto it = sources.find(key);
            const bool is_new = it == sources.end();
            if (is_new) it = sources.emplace(key, Source()).first;
            Source& s = it->second;
            // A source is inactive when it is new or has been silent for at least 30000 ms: last
            // data at 1000 ms and this packet at 31000 ms gives NEW_TS.
            const bool inactive = is_new || s.last_data_ms + kSilenceMs <= h.ts;
            if (inactive) h.flags |= NEW_TS;
            // A source that resumes after silence gets NEW_SP only when another source sent the
            // previous data packet. Control packets never change `previous`.
            if (is_new || (inactive && (!have_previous || previous != key))) h.flags |= NEW_SP;
            const long fmt = format_of(b);
            // RTP version 1 yields -1 each time, so such a source gets NEW_FMT only on its first
            // packet.
            if (is_new || fmt != s.payload_type) h.flags |= NEW_FMT;
            s.payload_type = static_cast<int>(fmt);
            s.last_data_ms = h.ts;
            previous = key;
            have_previous = true;
        }
        // An empty datagram is written with a null payload pointer.
        rc = file.write(&h, b.empty() ? nullptr : b.data());
        if (rc != KIV_OK) {
            file.close();
            return "writing the recording " + prefix + " failed (" + std::to_string(rc) + ")";
        }
    }
    // Errors reported when closing also count as a failed write.
    rc = file.close();
    if (rc != KIV_OK) return "writing the recording " + prefix + " failed (" + std::to_string(rc) + ")";
    return "";
}
