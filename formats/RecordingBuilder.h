#pragma once
// Builds the recording files (.rec/.idx) of one medium from datagrams taken
// out of a foreign file (a capture, an rtpdump file). The records get what
// a live recording gives them: a time stamp in ms from the start of the
// session, channel 1 for data and 0 for control (RTCP) packets, and the
// index marks NEW_TS (a source starts sending again), NEW_SP (another
// source speaks) and NEW_FMT (new source or payload type / vat format).
// The datagrams themselves are stored unchanged.

#include <cstdint>
#include <string>
#include <vector>

class RecordingBuilder {
public:
    // A source silent this long starts a new sync unit (as when recording).
    static constexpr uint32_t kSilenceMs = 30000;

    // One datagram at time_us (µs on the foreign file's clock) from the
    // sender `source` (an IPv4 address in host order, 0 when unknown).
    // Datagrams longer than a record can hold are refused (false).
    bool add(uint64_t time_us, bool control, const uint8_t* data, size_t size, uint32_t source = 0);
    bool add(uint64_t time_us, bool control, std::string&& bytes, uint32_t source = 0);

    size_t size() const { return packets_.size(); }
    bool empty() const { return packets_.empty(); }
    // Earliest time of the datagrams added (0 when empty).
    uint64_t first_time_us() const;

    // Writes prefix.rec / prefix.idx with time stamps counted from base_us
    // (rounded to ms; earlier datagrams get 0). Refuses to touch files that
    // exist already. Returns an empty text on success, else what failed.
    std::string write(const std::string& prefix, uint64_t base_us) const;

    // Whether a file of that name exists (an import never overwrites one).
    static bool exists(const std::string& name);

private:
    struct Packet {
        uint64_t time_us;
        bool control;
        uint32_t source;
        std::string bytes;
    };
    std::vector<Packet> packets_;
};
