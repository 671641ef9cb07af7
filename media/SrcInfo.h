#pragma once
// One source of a medium and the medium's table of sources.
//
// While recording, a source is one sender of data: a vat sender (by its
// address), an RTP version 2 source (address and SSRC) or an RTP version 1
// source (address and the 16-bit id of its SSRC option). Each gets a random
// replacement id that stands for it in every stored packet; data and RTCP of
// one source share the entry and so the replacement. While playing, a source
// is one replacement id found in the recording (address 0), and the entry
// carries the outgoing sequence counter and the end-of-stream state.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "media/ClockSkew.h"

struct SrcInfo {
    int is_new = 1;                  // created, not yet initialised by a data packet
    int active = 0;                  // sending data (cleared after 30 s of silence)
    uint8_t payload_type = 0;        // last RTP payload type (version 2)
    uint32_t last_speaker_time = 0;  // ms; last time report (and vat control sweep)
    uint32_t addr = 0;               // sender's IPv4 address, host order
    uint32_t ssrc = 0;               // the source's own id (0 for vat)
    uint32_t new_ssrc = 0;           // replacement id in the recording
    std::string name;                // vat ID text (empty until known)
    uint32_t last_data_time = 0;     // ms; record time stamp of the last data packet
    ClockSkew clock;                 // record times from media time stamps (vat: ms), locked to arrival
    uint16_t base_seq = 0;
    uint16_t max_seq = 0;            // highest sequence number accepted / next to send
    int cycles = 0;
    int expected = 0;                // packets expected
    int stop_pending = 0;            // playback: the next packet is the last one
    int stopped = 0;                 // playback: the end marker went out

    // Diagnostics written once per source.
    bool clock_unknown_reported = false;
    bool marker_unknown_reported = false;
};

// The sources of one medium, ordered by (addr, ssrc). Entries never move, so
// a pointer to one stays valid until it is erased or the table is cleared.
class SourceTable {
public:
    using Map = std::map<std::pair<uint32_t, uint32_t>, SrcInfo>;

    SrcInfo* find(uint32_t addr, uint32_t ssrc) {
        auto it = map_.find({addr, ssrc});
        return it == map_.end() ? nullptr : &it->second;
    }
    // Inserts a fresh entry (is_new 1) for (addr, ssrc) with the given
    // replacement; returns the existing entry when there is one.
    SrcInfo* insert(uint32_t addr, uint32_t ssrc, uint32_t new_ssrc) {
        auto [it, fresh] = map_.try_emplace({addr, ssrc});
        if (fresh) {
            it->second.addr = addr;
            it->second.ssrc = ssrc;
            it->second.new_ssrc = new_ssrc;
        }
        return &it->second;
    }
    // True when `id` already stands for a source of this medium, or is the
    // own id of one: a replacement must be unique in the recording.
    bool id_in_use(uint32_t id) const {
        for (const auto& [key, s] : map_)
            if (s.new_ssrc == id || s.ssrc == id) return true;
        return false;
    }
    void erase(const SrcInfo* s) { map_.erase({s->addr, s->ssrc}); }
    void clear() { map_.clear(); }
    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    Map::iterator begin() { return map_.begin(); }
    Map::iterator end() { return map_.end(); }

private:
    Map map_;
};
