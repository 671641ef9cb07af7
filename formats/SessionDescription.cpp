/*
 * Looks up the fixed encoding, clock and channel count of static RTP payload types in a constant
 * table, and derives two values from a session: the clock of a medium's payload type and the
 * session's largest TTL. MediaDescription::clock_rate checks the medium's own a=rtpmap entry first
 * and falls back to the static table.
 */
#include "formats/SessionDescription.h"

#include <algorithm>

namespace {

struct StaticType {
    int pt;
    const char* encoding;
    uint32_t clock;
    uint32_t channels;
};

// The static assignments of the RTP audio/video profile.
constexpr StaticType kStaticTypes[] = {
    {0, "PCMU", 8000, 1},   {3, "GSM", 8000, 1},    {4, "G723", 8000, 1},   {5, "DVI4", 8000, 1},
    {6, "DVI4", 16000, 1},  {7, "LPC", 8000, 1},    {8, "PCMA", 8000, 1},   {9, "G722", 8000, 1},
    {10, "L16", 44100, 2},  {11, "L16", 44100, 1},  {12, "QCELP", 8000, 1}, {13, "CN", 8000, 1},
    {14, "MPA", 90000, 0},  {15, "G728", 8000, 1},  {16, "DVI4", 11025, 1}, {17, "DVI4", 22050, 1},
    {18, "G729", 8000, 1},  {25, "CelB", 90000, 0}, {26, "JPEG", 90000, 0}, {28, "nv", 90000, 0},
    {31, "H261", 90000, 0}, {32, "MPV", 90000, 0},  {33, "MP2T", 90000, 0}, {34, "H263", 90000, 0},
};

}  // namespace

bool static_payload_type(int payload_type, RtpMap* out) {
    for (const StaticType& t : kStaticTypes) {
        if (t.pt == payload_type) {
            out->encoding = t.encoding;
            out->clock_rate = t.clock;
            out->channels = t.channels;
            return true;
        }
    }
    return false;
}

// Example: type 96 with no rtpmap entry is not in the table, so 0; type 0 without an entry gives
// 8000.
uint32_t MediaDescription::clock_rate(int payload_type) const {
    auto it = rtpmap.find(payload_type);
    if (it != rtpmap.end()) return it->second.clock_rate;
    RtpMap fixed;
    return static_payload_type(payload_type, &fixed) ? fixed.clock_rate : 0;
}

// Starting at 0, an empty media list gives 0.
int SessionDescription::max_ttl() const {
    int ttl = 0;
    for (const MediaDescription& m : media) ttl = std::max(ttl, m.ttl);
    return ttl;
}
