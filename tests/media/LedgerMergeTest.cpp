// Adding up the ledger of a recording and of what was appended to it.
#include <gtest/gtest.h>

#include "media/LedgerMerge.h"

namespace {

// Builds ledgers for two consecutive parts of a recording and checks how ledger_merge::merged
// combines them. Counters add, the first and last times span both parts, the longer silence wins
// together with its start, and jitter comes from the later part. The source helper ties its
// derived figures to its arguments: 172 bytes per packet, two more expected than received, and
// jitter_ms as jitter over 8 for an 8000 Hz clock. That lets each sum be checked by hand. Sources
// are matched by their key and come out in key order.
SourceFigures source(uint32_t ssrc, uint64_t packets, uint64_t first, uint64_t last, uint64_t silence,
                     uint64_t silence_start, double jitter) {
    SourceFigures s;
    s.source = {LedgerProtocol::kRtp, ssrc, 0x0a000001, 0};
    s.packets = packets;
    s.bytes = packets * 172;
    s.expected = packets + 2;
    s.lost = 2;
    s.duplicates = 1;
    s.out_of_order = 1;
    s.sequence_restarts = 0;
    s.jitter_ts = jitter;
    s.jitter_ms = jitter / 8;
    s.clock_rate = 8000;
    s.first_ms = first;
    s.last_ms = last;
    s.longest_silence_ms = silence;
    s.longest_silence_start_ms = silence_start;
    return s;
}

// Every medium built here has one malformed datagram, one SSRC change and 100 bytes per datagram,
// so merging two of them doubles those figures.
MediumFigures medium(uint64_t datagrams, uint64_t first, uint64_t last, uint64_t silence, uint64_t start,
                     int64_t drops, std::vector<SourceFigures> sources) {
    MediumFigures m;
    m.datagrams = datagrams;
    m.bytes = datagrams * 100;
    m.malformed = 1;
    m.buffer_drops = drops;
    m.ssrc_changes = 1;
    m.untracked = 0;
    m.first_ms = first;
    m.last_ms = last;
    m.longest_silence_ms = silence;
    m.longest_silence_start_ms = start;
    m.sources = std::move(sources);
    return m;
}

TEST(LedgerMergeTest, CountsAddTimesSpanSilencesAndJitterFollowTheLaterPart) {
    MediumFigures a = medium(100, 10, 5000, 300, 2000, 4, {source(7, 90, 10, 5000, 300, 2000, 16.0)});
    MediumFigures b = medium(50, 9000, 12000, 900, 10000, 3,
                             {source(7, 40, 9000, 11000, 200, 9500, 8.0), source(3, 10, 9100, 12000, 900, 10000, 2.0)});
    MediumFigures m = ledger_merge::merged(a, b);
    EXPECT_EQ(m.datagrams, 150u);
    EXPECT_EQ(m.bytes, 15000u);
    EXPECT_EQ(m.malformed, 2u);
    EXPECT_EQ(m.buffer_drops, 7);
    EXPECT_EQ(m.ssrc_changes, 2u);
    EXPECT_EQ(m.first_ms, 10u);
    EXPECT_EQ(m.last_ms, 12000u);
    // The 4000 ms gap between the first part's last_ms of 5000 and the second's first_ms of 9000
    // is not counted as silence; the second part's 900 ms beats the first's 300.
    EXPECT_EQ(m.longest_silence_ms, 900u);
    EXPECT_EQ(m.longest_silence_start_ms, 10000u);
    ASSERT_EQ(m.sources.size(), 2u);
    // Key order: SSRC 3 before 7.
    EXPECT_EQ(m.sources[0], b.sources[1]);
    const SourceFigures& s = m.sources[1];
    // SSRC 7 is in both parts: 90 + 40 packets, 92 + 42 expected, 2 + 2 lost. Its 300 ms silence
    // at 2000 beats the later 200, while jitter takes the later 8.0 over 16.0.
    EXPECT_EQ(s.packets, 130u);
    EXPECT_EQ(s.expected, 134u);
    EXPECT_EQ(s.lost, 4u);
    EXPECT_EQ(s.duplicates, 2u);
    EXPECT_EQ(s.out_of_order, 2u);
    EXPECT_EQ(s.first_ms, 10u);
    EXPECT_EQ(s.last_ms, 11000u);
    EXPECT_EQ(s.longest_silence_ms, 300u);
    EXPECT_EQ(s.longest_silence_start_ms, 2000u);
    EXPECT_EQ(s.jitter_ts, 8.0);
}

TEST(LedgerMergeTest, UnknownDropsStayUnknownAndAnEmptyPartChangesNothing) {
    // A buffer_drops of -1 marks the count as unknown.
    MediumFigures a = medium(100, 10, 5000, 300, 2000, -1, {source(7, 90, 10, 5000, 300, 2000, 16.0)});
    a.from_files = true;
    MediumFigures empty;
    MediumFigures m = ledger_merge::merged(a, empty);
    // A default MediumFigures acts as an empty part, so merging it on either side returns the
    // other part unchanged.
    EXPECT_EQ(m, a);
    m = ledger_merge::merged(empty, a);
    EXPECT_EQ(m, a);
    MediumFigures b = medium(5, 6000, 7000, 10, 6500, 2, {});
    m = ledger_merge::merged(a, b);
    // Once one part's drops are unknown, the result stays -1 instead of adding the 2, and a's
    // from_files carries into the result.
    EXPECT_EQ(m.buffer_drops, -1);
    EXPECT_TRUE(m.from_files);
}

}  // namespace
