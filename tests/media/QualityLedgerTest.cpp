// The quality ledger: sequence accounting (loss, duplicates, reordering,
// wraps, restarts), RTP interarrival jitter, silences, SSRC changes and the
// medium's counters; and the silence alarm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/QualityLedger.h"
#include "media/SilenceAlarm.h"

namespace {

// One packet of the test source: its sequence number and arrival in ms.
struct Arrival {
    uint16_t seq;
    uint64_t ms;
};

// One row: a single source's arrivals and the figures the ledger must give; silences are in ms of
// arrival time.
struct LedgerCase {
    const char* name;
    std::vector<Arrival> arrivals;
    uint64_t packets, expected, lost, duplicates, out_of_order, restarts, longest_silence_ms, silence_start_ms;
};

// Lets gtest name a failing row by its name.
void PrintTo(const LedgerCase& c, std::ostream* os) { *os << c.name; }

// Arrivals 20 ms apart unless given.
std::vector<Arrival> paced(std::vector<uint16_t> seqs) {
    std::vector<Arrival> out;
    // The i-th packet arrives at 20 x i ms, so a paced row's longest silence is 20 ms from 0, the
    // earliest of equal gaps.
    for (size_t i = 0; i < seqs.size(); ++i) out.push_back({seqs[i], 20 * i});
    return out;
}

// Arrival is in µs while figures come out in ms; the clock rate 8000 lets the jitter count in
// ticks.
LedgerPacket rtp_packet(uint32_t ssrc, uint32_t addr, uint16_t seq, uint64_t arrival_us, uint32_t ts,
                        uint32_t bytes = 172) {
    LedgerPacket p;
    p.source.protocol = LedgerProtocol::kRtp;
    p.source.ssrc = ssrc;
    p.source.addr = addr;
    p.seq = seq;
    p.arrival_us = arrival_us;
    p.rtp_ts = ts;
    p.clock_rate = 8000;
    p.bytes = bytes;
    return p;
}

class LedgerTable : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(LedgerTable, GivesTheExactFigures) {
    const LedgerCase& c = GetParam();
    QualityLedger ledger;
    for (const Arrival& a : c.arrivals)
        ledger.add_data(rtp_packet(0x1234, 0x7f000001, a.seq, a.ms * 1000, uint32_t{a.seq} * 160u));
    const MediumFigures m = ledger.figures();
    ASSERT_EQ(m.sources.size(), 1u);
    const SourceFigures& s = m.sources[0];
    EXPECT_EQ(s.packets, c.packets);
    // Every packet, duplicate or late, adds its 172 bytes.
    EXPECT_EQ(s.bytes, c.packets * 172);
    EXPECT_EQ(s.expected, c.expected);
    EXPECT_EQ(s.lost, c.lost);
    EXPECT_EQ(s.duplicates, c.duplicates);
    EXPECT_EQ(s.out_of_order, c.out_of_order);
    EXPECT_EQ(s.sequence_restarts, c.restarts);
    EXPECT_EQ(s.longest_silence_ms, c.longest_silence_ms);
    EXPECT_EQ(s.longest_silence_start_ms, c.silence_start_ms);
    EXPECT_EQ(m.datagrams, c.packets);
    EXPECT_EQ(m.ssrc_changes, 0u);
}

// Worked rows: losses expects 1..10, with 4, 5, 8 and 9 lost; loss_across_the_wrap expects 65533,
// 65534, 65535, 0, 1, 2, losing 65535 and 0; loss_before_and_after_a_restart expects 10..12 and
// 40000..40003, 3 + 4 = 7, losing 11 and 40002; in stray_number a lone 40000 before 12 is no
// restart but one out-of-order packet outside the 10..13 expected; silence_with_loss expects
// 1..300, 297 lost, its 12000 ms gap starting at 20 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerTable,
    ::testing::Values(
        // name, arrivals, packets, expected, lost, dup, ooo, restarts, silence, its start
        LedgerCase{"clean", paced({100, 101, 102, 103, 104}), 5, 5, 0, 0, 0, 0, 20, 0},
        LedgerCase{"losses", paced({1, 2, 3, 6, 7, 10}), 6, 10, 4, 0, 0, 0, 20, 0},
        LedgerCase{"duplicates", paced({1, 2, 2, 3, 3, 3, 4}), 7, 4, 0, 3, 0, 0, 20, 0},
        LedgerCase{"duplicate_of_the_first", paced({5, 5}), 2, 1, 0, 1, 0, 0, 20, 0},
        LedgerCase{"reordering", paced({1, 2, 4, 3, 5, 7, 6}), 7, 7, 0, 0, 2, 0, 20, 0},
        LedgerCase{"late_packet_then_again", paced({1, 3, 2, 2}), 4, 3, 0, 1, 1, 0, 20, 0},
        LedgerCase{"earlier_than_the_first", paced({10, 9, 11}), 3, 3, 0, 0, 1, 0, 20, 0},
        LedgerCase{"wrap", paced({65534, 65535, 0, 1, 2}), 5, 5, 0, 0, 0, 0, 20, 0},
        LedgerCase{"loss_across_the_wrap", paced({65533, 65534, 1, 2}), 4, 6, 2, 0, 0, 0, 20, 0},
        LedgerCase{"reordered_across_the_wrap", paced({65534, 0, 65535, 1}), 4, 4, 0, 0, 1, 0, 20, 0},
        LedgerCase{"restarted_numbering", paced({10, 11, 12, 40000, 40001, 40002}), 6, 6, 0, 0, 0, 1, 20, 0},
        LedgerCase{"loss_before_and_after_a_restart", paced({10, 12, 40000, 40001, 40003}), 5, 7, 2, 0, 0, 1, 20, 0},
        LedgerCase{"stray_number", paced({10, 11, 40000, 12, 13}), 5, 4, 0, 0, 1, 0, 20, 0},
        LedgerCase{"silence", std::vector<Arrival>{{1, 0}, {2, 20}, {3, 5020}, {4, 5040}}, 4, 4, 0, 0, 0, 0, 5000, 20},
        LedgerCase{"silence_with_loss", std::vector<Arrival>{{1, 0}, {2, 20}, {300, 12020}}, 3, 300, 297, 0, 0, 0,
                   12000, 20}),
    [](const ::testing::TestParamInfo<LedgerCase>& info) { return std::string(info.param.name); });

// Arrivals 0, 20, 45, 60, 80 ms of 8 kHz packets 160 ticks apart: transit
// 0, 0, 40, 0, 0 ticks, |D| 0, 40, 40, 0; J = 0, 2.5, 4.84375, 4.541015625.
TEST(QualityLedgerJitter, FollowsTheRtpEstimatorExactly) {
    // 0xFFFFFF60 is 2^32 - 160, so the second time stamp wraps to 0; the jitter must come out the
    // same.
    for (uint32_t ts0 : {0u, 0xFFFFFF60u}) {  // also across the 32-bit time stamp wrap
        QualityLedger ledger;
        const uint64_t arrivals_ms[] = {0, 20, 45, 60, 80};
        for (uint16_t i = 0; i < 5; ++i) ledger.add_data(rtp_packet(7, 0, i, arrivals_ms[i] * 1000, ts0 + 160u * i));
        const SourceFigures s = ledger.figures().sources.at(0);
        EXPECT_DOUBLE_EQ(s.jitter_ts, 4.541015625) << ts0;
        // At 8 kHz a tick is 1/8 ms.
        EXPECT_DOUBLE_EQ(s.jitter_ms, 4.541015625 / 8.0) << ts0;
        EXPECT_EQ(s.clock_rate, 8000u);
    }
}

TEST(QualityLedgerJitter, DuplicatesAndUnknownClocksLeaveItAlone) {
    QualityLedger ledger;
    // Packets 0 and 1 are 20 ms and 160 ticks apart, so J stays 0 only if the duplicate, 70 ms
    // later with the same stamp, and the clock-less packet are left out.
    ledger.add_data(rtp_packet(7, 0, 0, 0, 0));
    ledger.add_data(rtp_packet(7, 0, 1, 20000, 160));
    ledger.add_data(rtp_packet(7, 0, 1, 90000, 160));  // the same packet, very late: no jitter from it
    LedgerPacket unknown = rtp_packet(7, 0, 2, 95000, 320);
    unknown.clock_rate = 0;
    ledger.add_data(unknown);
    const SourceFigures s = ledger.figures().sources.at(0);
    EXPECT_EQ(s.duplicates, 1u);
    EXPECT_DOUBLE_EQ(s.jitter_ts, 0.0);
    EXPECT_EQ(s.clock_rate, 8000u);  // the last known clock
}

TEST(QualityLedgerSources, CountsASenderThatChangesItsSsrc) {
    QualityLedger ledger;
    const uint32_t a = 0x0a000001, b = 0x0a000002;
    ledger.add_data(rtp_packet(1, a, 10, 0, 0));
    ledger.add_data(rtp_packet(3, b, 50, 5000, 0));    // another sender: no change
    ledger.add_data(rtp_packet(2, a, 900, 10000, 0));  // a goes on as SSRC 2
    ledger.add_data(rtp_packet(2, a, 901, 30000, 160));
    ledger.add_data(rtp_packet(1, a, 11, 40000, 160));  // an SSRC heard before is not new
    LedgerPacket vat;
    vat.source.protocol = LedgerProtocol::kVat;
    vat.source.addr = a;
    vat.source.confid = 0x4242;
    vat.bytes = 168;
    vat.arrival_us = 45000;
    ledger.add_data(vat);  // vat has no SSRC: neither a change nor sequence figures
    const MediumFigures m = ledger.figures();
    EXPECT_EQ(m.ssrc_changes, 1u);
    ASSERT_EQ(m.sources.size(), 4u);
    // Key order: protocol (vat first), then SSRC, then address.
    EXPECT_EQ(m.sources[0].source.protocol, LedgerProtocol::kVat);
    EXPECT_EQ(m.sources[0].source.confid, 0x4242);
    EXPECT_EQ(m.sources[0].expected, 0u);
    EXPECT_EQ(m.sources[0].lost, 0u);
    EXPECT_EQ(m.sources[1].source.ssrc, 1u);
    EXPECT_EQ(m.sources[1].packets, 2u);
    EXPECT_EQ(m.sources[1].longest_silence_ms, 40u);
    EXPECT_EQ(m.sources[1].first_ms, 0u);
    // The packets of SSRC 1 came at 0 and 40 ms, so its gap is 40 ms although other sources'
    // packets came between.
    EXPECT_EQ(m.sources[1].last_ms, 40u);
    EXPECT_EQ(m.sources[2].source.ssrc, 2u);
    EXPECT_EQ(m.sources[2].first_ms, 10u);
    EXPECT_EQ(m.sources[3].source.ssrc, 3u);
}

TEST(QualityLedgerMedium, CountsEveryDatagramAndTheCountersFromOutside) {
    QualityLedger ledger;
    ledger.add_data(rtp_packet(1, 0, 1, 1000000, 0, 100));
    ledger.add_control(1500000, 60);  // RTCP: medium only
    ledger.add_data(rtp_packet(1, 0, 2, 4500000, 160, 100));
    ledger.add_malformed(2);
    ledger.add_malformed(1);
    ledger.set_buffer_drops(17);
    MediumFigures m = ledger.figures();
    // Two data packets and one control packet: 100 + 60 + 100 = 260 bytes; malformed counts add, 2
    // + 1, while buffer drops are set.
    EXPECT_EQ(m.datagrams, 3u);
    EXPECT_EQ(m.bytes, 260u);
    EXPECT_EQ(m.malformed, 3u);
    EXPECT_EQ(m.buffer_drops, 17);
    EXPECT_EQ(m.first_ms, 1000u);
    EXPECT_EQ(m.last_ms, 4500u);
    // The medium saw arrivals at 1000, 1500 and 4500 ms: gaps of 500 and 3000, the longer from
    // 1500.
    EXPECT_EQ(m.longest_silence_ms, 3000u);
    EXPECT_EQ(m.longest_silence_start_ms, 1500u);
    EXPECT_EQ(m.sources.at(0).longest_silence_ms, 3500u);  // the control packet is not the source's
    // The recording went on silent until 9 s.
    ledger.close_at(9000000);
    m = ledger.figures();
    // close_at counts the time after the last datagram: 9000 - 4500 = 4500 ms from 4500, longer
    // than the 3000.
    EXPECT_EQ(m.longest_silence_ms, 4500u);
    EXPECT_EQ(m.longest_silence_start_ms, 4500u);
    EXPECT_EQ(m.last_ms, 9000u);
}

TEST(QualityLedgerMedium, FollowsNoMoreThanItsLimitOfSources) {
    QualityLedger ledger;
    const uint32_t extra = 10;
    // Every packet brings a new SSRC from one address; beyond kMaxSources they are only counted as
    // untracked.
    for (uint32_t i = 0; i < QualityLedger::kMaxSources + extra; ++i)
        ledger.add_data(rtp_packet(1000 + i, 0x0a000001, 1, i * 1000, 0));
    ledger.add_data(rtp_packet(1000, 0x0a000001, 2, 9000000, 160));  // a followed source goes on
    const MediumFigures m = ledger.figures();
    EXPECT_EQ(m.sources.size(), QualityLedger::kMaxSources);
    EXPECT_EQ(m.untracked, extra);
    EXPECT_EQ(m.datagrams, QualityLedger::kMaxSources + extra + 1);
    // Sources sort by SSRC, so the first is 1000, which kept its two packets.
    EXPECT_EQ(m.sources.at(0).packets, 2u);
}

TEST(QualityLedgerMedium, AnEmptyLedgerHasNoFigures) {
    QualityLedger ledger;
    // No datagram means no arrival to measure silence from, even after closing at 5 s.
    ledger.close_at(5000000);
    const MediumFigures m = ledger.figures();
    EXPECT_EQ(m.datagrams, 0u);
    EXPECT_EQ(m.longest_silence_ms, 0u);
    EXPECT_TRUE(m.sources.empty());
}

TEST(QualityLedgerClock, KnowsTheStaticPayloadTypes) {
    EXPECT_EQ(QualityLedger::clock_rate_of(0), 8000u);
    EXPECT_EQ(QualityLedger::clock_rate_of(5), 8000u);
    EXPECT_EQ(QualityLedger::clock_rate_of(6), 16000u);
    EXPECT_EQ(QualityLedger::clock_rate_of(31), 90000u);
    // 96 is in RTP's dynamic range, with no clock fixed by the number, and -1 is no payload type;
    // both give 0.
    EXPECT_EQ(QualityLedger::clock_rate_of(96), 0u);
    EXPECT_EQ(QualityLedger::clock_rate_of(-1), 0u);
}

// The alarm through a stream that pauses: a table of looks at the medium
// (time now, last datagram) and the change each one must report.
TEST(SilenceAlarm, RisesAfterTheThresholdAndClearsWhenDataReturns) {
    using C = SilenceAlarm::Change;
    struct Look {
        uint64_t now, last;
        C change;
        bool raised;
    };
    // Silence is now - last: raised once it reaches 10000 (10900 - 900) but not at 9999, reported
    // once, and cleared when a datagram is newer, even one stamped after now (25600 > 25400).
    const Look looks[] = {
        {0, 0, C::kNone, false},         {1000, 900, C::kNone, false},     {10899, 900, C::kNone, false},
        {10900, 900, C::kRaised, true},  {15000, 900, C::kNone, true},     {15001, 15001, C::kCleared, false},
        {16000, 15500, C::kNone, false}, {25500, 15500, C::kRaised, true}, {25400, 25600, C::kCleared, false},
    };
    SilenceAlarm alarm;
    EXPECT_EQ(alarm.threshold_ms(), 10000u);
    for (const Look& l : looks) {
        EXPECT_EQ(alarm.update(l.now, l.last), l.change) << "at " << l.now;
        EXPECT_EQ(alarm.raised(), l.raised) << "at " << l.now;
    }
    // 40000 - 25600 = 14400 ms, past the threshold, so the alarm is raised and reset reports one
    // clear.
    alarm.update(40000, 25600);
    EXPECT_EQ(alarm.silent_ms(), 14400u);
    EXPECT_EQ(alarm.reset(), C::kCleared);
    EXPECT_EQ(alarm.reset(), C::kNone);
}

TEST(SilenceAlarm, UsesItsThresholdAndZeroTurnsItOff) {
    // With 2000 it rises at exactly 2000 ms of silence; with 0 never.
    SilenceAlarm short_alarm(2000);
    EXPECT_EQ(short_alarm.update(1999, 0), SilenceAlarm::Change::kNone);
    EXPECT_EQ(short_alarm.update(2000, 0), SilenceAlarm::Change::kRaised);
    SilenceAlarm off(0);
    EXPECT_EQ(off.update(1000000, 0), SilenceAlarm::Change::kNone);
    EXPECT_FALSE(off.raised());
}

}  // namespace
