#pragma once
// Looks into a recording for what a session file does not say: the RTP
// payload types its data records carry, so that an exported description
// names the formats a receiver has to expect.

#include <cstddef>
#include <string>
#include <vector>

class RecordingProbe {
public:
    // Records looked at: the formats of a medium show in its first packets.
    static constexpr size_t kMaxRecords = 2000;

    // The payload types of the RTP version 2 data records, in the order of
    // their first appearance (empty when the recording cannot be read).
    static std::vector<int> payload_types(const std::string& prefix, size_t max_records = kMaxRecords);
    // "audio" or "video" for the static payload types of that kind, else
    // `fallback`.
    static std::string media_word(const std::vector<int>& payload_types, const std::string& fallback);
};
