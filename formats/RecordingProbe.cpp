/*
 * Reads a recording from its start to collect the RTP payload types of its first data records, and
 * maps such a list to a media word using the static types it contains.
 */
#include "formats/RecordingProbe.h"

#include <algorithm>
#include <memory>

#include "storage/KivFile.h"

std::vector<int> RecordingProbe::payload_types(const std::string& prefix, size_t max_records) {
    std::vector<int> types;
    KivFile file(0);
    // The recording must open as KIV_READ_ONLY and hold records. Otherwise an empty list is
    // returned.
    if (file.open(prefix, 1) != KIV_READ_ONLY || file.record_count() == 0) return types;
    file.goto_start();
    for (size_t n = 0; n < max_records; ++n) {
        Kiv_Hdr h;
        std::unique_ptr<char[]> data;
        const int rc = file.read(&h, &data);
        // KIV_END still delivers the last record, so that record is examined before the loop stops
        // below.
        if (rc != KIV_OK && rc != KIV_END) break;
        // A record must be at least as long as an RTP header and carry version 2. Duplicates are
        // kept once, in first-seen order.
        if (h.channel == KIV_CH_DATA && data && h.len >= 12 && (static_cast<uint8_t>(data[0]) >> 6) == 2) {
            const int pt = static_cast<uint8_t>(data[1]) & 0x7f;
            if (std::find(types.begin(), types.end(), pt) == types.end()) types.push_back(pt);
        }
        if (rc == KIV_END) break;
    }
    return types;
}

std::string RecordingProbe::media_word(const std::vector<int>& payload_types, const std::string& fallback) {
    // Static types 0..23 are audio, 24..34 video (the RTP audio/video profile).
    for (int pt : payload_types) {
        if (pt <= 23) return "audio";
        if (pt <= 34) return "video";
    }
    return fallback;
}
