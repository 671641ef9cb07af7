/*
 * Keeps reception figures for a recording: per-medium datagram, byte and silence counts, and
 * per-source packet, loss, duplicate, reordering, restart and jitter figures. add_data and
 * add_control feed each arrival with its time in µs, close_at stretches the final silence to the
 * end, and figures() turns the state into reported numbers. Sequence numbers are extended past
 * their 16-bit wrap by a cycles count, and a bit window of recently seen numbers tells late
 * packets from duplicates. The expected and received counts of a numbering abandoned at a restart
 * are kept in prior totals.
 */
#include "media/QualityLedger.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int64_t kSeqMod = 65536;

// The result is an extended number; cycles is always a multiple of 65536, so cycles 65536 and
// max_seq 5 give 65541.
int64_t max_ext(int64_t cycles, uint16_t max_seq) {
    return cycles + max_seq;
}

}  // namespace

bool SourceFigures::operator==(const SourceFigures& o) const {
    return source == o.source && packets == o.packets && bytes == o.bytes && expected == o.expected && lost == o.lost &&
           duplicates == o.duplicates && out_of_order == o.out_of_order && sequence_restarts == o.sequence_restarts &&
           jitter_ts == o.jitter_ts && jitter_ms == o.jitter_ms && clock_rate == o.clock_rate &&
           first_ms == o.first_ms && last_ms == o.last_ms && longest_silence_ms == o.longest_silence_ms &&
           longest_silence_start_ms == o.longest_silence_start_ms;
}

bool MediumFigures::operator==(const MediumFigures& o) const {
    return datagrams == o.datagrams && bytes == o.bytes && malformed == o.malformed && buffer_drops == o.buffer_drops &&
           ssrc_changes == o.ssrc_changes && untracked == o.untracked && first_ms == o.first_ms &&
           last_ms == o.last_ms && longest_silence_ms == o.longest_silence_ms &&
           longest_silence_start_ms == o.longest_silence_start_ms && from_files == o.from_files && sources == o.sources;
}

uint32_t QualityLedger::clock_rate_of(int pt) {
    // The static payload types of the RTP audio/video profile, with the
    // clocks the recorder turns their time stamps into ms with (PT 7 and
    // 23/24 follow the recorder, not the profile).
    if (pt >= 0 && pt <= 5) return 8000;
    if (pt == 6) return 16000;
    if (pt == 7) return 44100;
    if (pt == 23 || pt == 24) return 1000;
    if (pt >= 25 && pt <= 31) return 90000;
    // Any other type, dynamic ones included, has no known clock and gets 0.
    return 0;
}

void QualityLedger::note_medium_arrival(uint64_t arrival_us, uint32_t bytes) {
    ++datagrams_;
    bytes_ += bytes;
    if (!any_) {
        any_ = true;
        first_us_ = last_us_ = arrival_us;
        return;
    }
    // Only later arrivals move last_us_, so an arrival time earlier than one already seen never
    // shortens or splits a gap.
    if (arrival_us > last_us_) {
        const uint64_t gap = arrival_us - last_us_;
        if (gap > longest_silence_us_) {
            longest_silence_us_ = gap;
            longest_silence_start_us_ = last_us_;
        }
        last_us_ = arrival_us;
    }
}

void QualityLedger::add_control(uint64_t arrival_us, uint32_t bytes) {
    note_medium_arrival(arrival_us, bytes);
}

void QualityLedger::close_at(uint64_t end_us) {
    // There is nothing to close when no datagram arrived or the end is not after the last arrival;
    // otherwise the trailing silence counts like any other gap.
    if (!any_ || end_us <= last_us_) return;
    const uint64_t gap = end_us - last_us_;
    if (gap > longest_silence_us_) {
        longest_silence_us_ = gap;
        longest_silence_start_us_ = last_us_;
    }
    last_us_ = end_us;
}

void QualityLedger::add_data(const LedgerPacket& p) {
    note_medium_arrival(p.arrival_us, p.bytes);

    auto found = sources_.find(p.source);
    const bool is_new = found == sources_.end();
    // Past kMaxSources, a new source is only counted as untracked; its datagram and bytes still
    // count for the medium above.
    if (is_new && sources_.size() >= kMaxSources) {
        ++untracked_;
        return;
    }
    if (is_new && p.source.protocol != LedgerProtocol::kVat && p.source.addr != 0) {
        // A sender that goes on under another SSRC (a restarted tool, a
        // collision) shows as a new source from an address already heard.
        auto last = last_ssrc_of_addr_.find(p.source.addr);
        if (last != last_ssrc_of_addr_.end() && last->second != p.source.ssrc) ++ssrc_changes_;
    }
    // The map is updated on every packet, so a change of SSRC is counted once, when the replacing
    // SSRC first appears.
    if (p.source.protocol != LedgerProtocol::kVat && p.source.addr != 0)
        last_ssrc_of_addr_[p.source.addr] = p.source.ssrc;

    SourceState& s = is_new ? sources_[p.source] : found->second;
    if (is_new) {
        s.fig.source = p.source;
        s.fig.first_ms = p.arrival_us / 1000;
        s.last_us = p.arrival_us;
    } else if (p.arrival_us > s.last_us) {
        const uint64_t gap = p.arrival_us - s.last_us;
        // Per-source silence is kept in whole ms, so a gap of 2,499,999 µs counts as 2499 ms.
        if (gap / 1000 > s.fig.longest_silence_ms) {
            s.fig.longest_silence_ms = gap / 1000;
            s.fig.longest_silence_start_ms = s.last_us / 1000;
        }
        s.last_us = p.arrival_us;
    }
    ++s.fig.packets;
    s.fig.bytes += p.bytes;
    if (p.clock_rate != 0) s.fig.clock_rate = p.clock_rate;

    bool duplicate = false;
    // vat packets carry no sequence number, so they get no expected, lost, duplicate or restart
    // figures.
    if (p.source.protocol != LedgerProtocol::kVat) account_sequence(&s, p, &duplicate);
    // A duplicate counts only as a duplicate and is kept out of the jitter estimate.
    if (duplicate) {
        ++s.fig.duplicates;
        return;
    }
    update_jitter(&s, p);
}

void QualityLedger::update_jitter(SourceState* s, const LedgerPacket& p) {
    if (p.clock_rate == 0) return;
    // Arrival in time-stamp units, modulo 2^32 like the time stamps.
    const uint32_t arrival = static_cast<uint32_t>(p.arrival_us * p.clock_rate / 1000000u);
    const int32_t transit = static_cast<int32_t>(arrival - p.rtp_ts);
    if (s->has_transit) {
        const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(transit) - static_cast<uint32_t>(s->transit));
        const double ad = std::fabs(static_cast<double>(d));
        // This is the RTP interarrival jitter estimate with a gain of 1/16: transits of 100 and
        // then 132 give d = 32, which moves jitter from 0 to 2.
        s->jitter += (1.0 / 16.0) * (ad - s->jitter);
    }
    s->transit = transit;
    s->has_transit = true;
}

void QualityLedger::start_numbering(SourceState* s, uint16_t first, uint16_t last) {
    // A numbering from `first` to `last` (the same packet, or two packets in
    // a row across a restart), both received.
    s->has_seq = true;
    s->base_ext = first;
    // A numbering that wraps between its two packets, as 65535 then 0, starts in the second cycle:
    // base 65535 and max_ext 65536 give two expected.
    s->cycles = last < first ? kSeqMod : 0;
    s->max_seq = last;
    s->bad_pending = false;
    s->seen.assign(kSeenWindow / 64, 0);
    s->received = 0;
    // received counts the packets marked in the fresh window: one, or two when first and last
    // differ.
    if (test_and_set_seen(s, s->base_ext) == false) ++s->received;
    if (last != first && test_and_set_seen(s, max_ext(s->cycles, last)) == false) ++s->received;
}

void QualityLedger::advance_to(SourceState* s, int64_t ext) {
    // Forgets the window's bits of the numbers now coming into view.
    const int64_t from = max_ext(s->cycles, s->max_seq) + 1;
    // A jump of a whole window or more clears every bit, because each bit position is reused.
    if (ext - from + 1 >= static_cast<int64_t>(kSeenWindow)) {
        std::fill(s->seen.begin(), s->seen.end(), 0);
        return;
    }
    for (int64_t e = from; e <= ext; ++e) {
        // Positions are the extended number masked to the window, so a bit left over from an older
        // number would otherwise read as a duplicate.
        const uint32_t bit = static_cast<uint32_t>(e) & (kSeenWindow - 1);
        s->seen[bit / 64] &= ~(uint64_t{1} << (bit % 64));
    }
}

bool QualityLedger::test_and_set_seen(SourceState* s, int64_t ext) {
    const uint32_t bit = static_cast<uint32_t>(ext) & (kSeenWindow - 1);
    uint64_t& word = s->seen[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    const bool was = (word & mask) != 0;
    word |= mask;
    return was;
}

void QualityLedger::account_sequence(SourceState* s, const LedgerPacket& p, bool* duplicate) {
    const uint16_t seq = p.seq;
    if (!s->has_seq) {
        start_numbering(s, seq, seq);
        return;
    }
    // The forward distance modulo 65536 picks the case: 0 repeats the highest number, a small
    // distance is in order, a large one not near 65536 is a jump, and one near 65536 is a late
    // packet.
    const uint16_t udelta = static_cast<uint16_t>(seq - s->max_seq);
    if (udelta == 0) {
        *duplicate = true;
    } else if (udelta < kMaxDropout) {
        // In order, perhaps after a gap (the loss shows in expected).
        const int64_t cycles = seq < s->max_seq ? s->cycles + kSeqMod : s->cycles;
        const int64_t ext = cycles + seq;
        if (s->bad_pending) s->bad_pending = false;
        advance_to(s, ext);
        s->cycles = cycles;
        s->max_seq = seq;
        test_and_set_seen(s, ext);
        ++s->received;
    } else if (udelta <= kSeqMod - kMaxMisorder) {
        // A large jump: the sender restarted its numbering only if the next
        // packet follows on; until then the packet counts as a stray.
        if (s->bad_pending && seq == s->bad_seq) {
            s->fig.out_of_order -= 1;  // the stray was the restart's first packet
            // The old numbering's expected and received counts move into the prior totals before a
            // new numbering starts at seq-1, so both the stray and this packet count as received.
            s->prior_expected += static_cast<uint64_t>(max_ext(s->cycles, s->max_seq) - s->base_ext + 1);
            s->prior_received += s->received;
            ++s->fig.sequence_restarts;
            start_numbering(s, static_cast<uint16_t>(seq - 1), seq);
            // This packet then sets a fresh transit baseline instead of being compared with a
            // transit from the old numbering.
            s->has_transit = false;
        } else {
            // The packet is remembered by the number that should follow it; until that number
            // arrives, the packet counts out of order and changes neither max_seq nor the window.
            s->bad_seq = static_cast<uint16_t>(seq + 1);
            s->bad_pending = true;
            ++s->fig.out_of_order;
        }
    } else {
        // Behind the highest number by less than kMaxMisorder: late or again.
        const int64_t ext = (seq > s->max_seq ? s->cycles - kSeqMod : s->cycles) + seq;
        if (test_and_set_seen(s, ext)) {
            *duplicate = true;
            return;
        }
        // A late packet from before the first one received widens the expected range downward.
        if (ext < s->base_ext) s->base_ext = ext;
        ++s->received;
        ++s->fig.out_of_order;
    }
}

MediumFigures QualityLedger::figures() const {
    MediumFigures m;
    m.datagrams = datagrams_;
    m.bytes = bytes_;
    m.malformed = malformed_;
    m.buffer_drops = buffer_drops_;
    m.ssrc_changes = ssrc_changes_;
    m.untracked = untracked_;
    m.first_ms = first_us_ / 1000;
    m.last_ms = last_us_ / 1000;
    m.longest_silence_ms = longest_silence_us_ / 1000;
    m.longest_silence_start_ms = longest_silence_start_us_ / 1000;
    for (const auto& [key, s] : sources_) {
        SourceFigures f = s.fig;
        if (s.has_seq) {
            const uint64_t expected =
                s.prior_expected + static_cast<uint64_t>(max_ext(s.cycles, s.max_seq) - s.base_ext + 1);
            const uint64_t received = s.prior_received + s.received;
            f.expected = expected;
            // Lost is clamped at 0 instead of wrapping when more packets were received than the
            // range holds.
            f.lost = expected > received ? expected - received : 0;
        }
        f.jitter_ts = s.jitter;
        // Jitter is turned from time-stamp units into ms, so 80 units at 8000 Hz is 10 ms; with no
        // clock rate it reports 0.
        f.jitter_ms = s.fig.clock_rate != 0 ? s.jitter * 1000.0 / s.fig.clock_rate : 0.0;
        f.last_ms = s.last_us / 1000;
        m.sources.push_back(f);
    }
    return m;
}
