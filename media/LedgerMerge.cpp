/*
 * Adds two ledgers of one medium field by field. Medium-wide counts are summed, and times are
 * combined by span() and longer_silence(). Sources are then matched by their LedgerSourceKey in a
 * std::map, so a key found in both parts goes through merged_source(), and the result lists
 * sources in the map's key order.
 */
#include "media/LedgerMerge.h"

#include <algorithm>
#include <map>

namespace {

// The earlier and later arrival of two parts, when the part was heard at
// all (a part without datagrams has no times to give).
void span(uint64_t* first, uint64_t* last, bool* any, uint64_t f, uint64_t l, bool has) {
    // A part with no packets leaves the times untouched, so its empty times never widen the span.
    if (!has) return;
    if (!*any) {
        *first = f;
        *last = l;
        *any = true;
        return;
    }
    *first = std::min(*first, f);
    *last = std::max(*last, l);
}

// Only a strictly longer silence replaces the current one, so on a tie the earlier part's start is
// kept.
void longer_silence(uint64_t* ms, uint64_t* start, uint64_t other_ms, uint64_t other_start) {
    if (other_ms > *ms) {
        *ms = other_ms;
        *start = other_start;
    }
}

SourceFigures merged_source(const SourceFigures& a, const SourceFigures& b) {
    // Starting from a copy of the later part gives it the later jitter, clock rate and key; the
    // counts and times are recomputed below.
    SourceFigures s = b;
    s.packets = a.packets + b.packets;
    s.bytes = a.bytes + b.bytes;
    s.expected = a.expected + b.expected;
    s.lost = a.lost + b.lost;
    s.duplicates = a.duplicates + b.duplicates;
    s.out_of_order = a.out_of_order + b.out_of_order;
    s.sequence_restarts = a.sequence_restarts + b.sequence_restarts;
    // A later part that carried no packets has no estimate of its own, so the earlier part's
    // jitter and clock rate are kept.
    if (b.packets == 0) {
        s.jitter_ts = a.jitter_ts;
        s.jitter_ms = a.jitter_ms;
        s.clock_rate = a.clock_rate;
    }
    bool any = false;
    // If neither part had packets, first and last stay 0.
    s.first_ms = s.last_ms = 0;
    span(&s.first_ms, &s.last_ms, &any, a.first_ms, a.last_ms, a.packets > 0);
    span(&s.first_ms, &s.last_ms, &any, b.first_ms, b.last_ms, b.packets > 0);
    s.longest_silence_ms = a.longest_silence_ms;
    s.longest_silence_start_ms = a.longest_silence_start_ms;
    longer_silence(&s.longest_silence_ms, &s.longest_silence_start_ms, b.longest_silence_ms,
                   b.longest_silence_start_ms);
    return s;
}

}  // namespace

namespace ledger_merge {

MediumFigures merged(const MediumFigures& a, const MediumFigures& b) {
    MediumFigures m;
    m.datagrams = a.datagrams + b.datagrams;
    m.bytes = a.bytes + b.bytes;
    m.malformed = a.malformed + b.malformed;
    // Unknown (-1) wins as soon as either part has it; otherwise the two counts add.
    m.buffer_drops = (a.buffer_drops < 0 || b.buffer_drops < 0) ? -1 : a.buffer_drops + b.buffer_drops;
    m.ssrc_changes = a.ssrc_changes + b.ssrc_changes;
    m.untracked = a.untracked + b.untracked;
    bool any = false;
    span(&m.first_ms, &m.last_ms, &any, a.first_ms, a.last_ms, a.datagrams > 0);
    span(&m.first_ms, &m.last_ms, &any, b.first_ms, b.last_ms, b.datagrams > 0);
    m.longest_silence_ms = a.longest_silence_ms;
    m.longest_silence_start_ms = a.longest_silence_start_ms;
    longer_silence(&m.longest_silence_ms, &m.longest_silence_start_ms, b.longest_silence_ms,
                   b.longest_silence_start_ms);
    m.from_files = a.from_files || b.from_files;

    std::map<LedgerSourceKey, SourceFigures> by_key;
    // A key repeated within the earlier part is overwritten by its last entry; a key repeated
    // within the later part is merged into what is already there.
    for (const SourceFigures& s : a.sources) by_key[s.source] = s;
    for (const SourceFigures& s : b.sources) {
        auto it = by_key.find(s.source);
        if (it == by_key.end())
            by_key.emplace(s.source, s);
        else
            it->second = merged_source(it->second, s);
    }
    m.sources.reserve(by_key.size());
    // Iterating the map yields the sources sorted by key.
    for (auto& [key, s] : by_key) m.sources.push_back(s);
    return m;
}

}  // namespace ledger_merge
