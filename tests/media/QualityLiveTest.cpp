// The quality ledger and silence alarm of a recording medium: datagrams
// handed in as the socket handlers would give them (a table of streams with
// known losses, duplicates, reordering, a source change and a silence), the
// sidecar file written when the recording closes and merged when more is
// appended, and the alarm raised and cleared by a real stream that pauses,
// on the medium's real sockets and timers.
#include <string>
#include <vector>

#include "media/LedgerSidecar.h"
#include "tests/media/MediaTestSupport.h"

using namespace media_test;

using testing_support::pump_until;

namespace {

constexpr uint16_t kConf = 0x5151;
constexpr uint32_t kAddr = 0x7F000001;

// One datagram of the stream: SSRC, sequence number, and the ms that pass
// before it arrives.
struct Sent {
    uint32_t ssrc;
    uint16_t seq;
    uint32_t after_ms;
};

struct LiveCase {
    const char* name;
    std::vector<Sent> stream;
    size_t sources;
    // Figures of the first source (in key order) and of the medium.
    uint64_t packets, expected, lost, duplicates, out_of_order, silence_ms, silence_start_ms;
    uint64_t ssrc_changes, medium_silence_ms;
};

void PrintTo(const LiveCase& c, std::ostream* os) { *os << c.name; }

std::vector<Sent> paced(uint32_t ssrc, std::vector<uint16_t> seqs) {
    std::vector<Sent> out;
    for (uint16_t s : seqs) out.push_back({ssrc, s, 20});
    return out;
}

std::vector<Sent> operator+(std::vector<Sent> a, const std::vector<Sent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class QualityLiveTest : public MediaTest, public ::testing::WithParamInterface<LiveCase> {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        KIV_REQUIRE_PRIVATE_NETNS();
        feedback().silence_after = 10;
    }
    std::unique_ptr<TestRTPMedia> make(int index, const std::string& name = "q") {
        Endpoint e = endpoint(index);
        auto m = std::make_unique<TestRTPMedia>(prefix(name), 0, e.group, e.port, kConf, 0, 1);
        EXPECT_EQ(m->get_media_state(), MEDIA_STOPPED) << m->get_error_msg();
        return m;
    }
    void record(TestRTPMedia& m, uint32_t at_ms = 0) {
        start_clock(at_ms);
        ASSERT_EQ(m.media_change_state(MEDIA_RECORDING, at_ms, 1), MRC_OK);
        m.record_now();
    }
    // The stream, each packet after its pause; PCMU: 160 time-stamp units
    // per 20 ms.
    void play(TestRTPMedia& m, const std::vector<Sent>& stream) {
        for (const Sent& s : stream) {
            advance(s.after_ms);
            m.data(rtp(0, s.seq, 160u * s.seq, s.ssrc), kAddr);
        }
    }
};

TEST_P(QualityLiveTest, TheLedgerCountsWhatTheMediumHeard) {
    const LiveCase& c = GetParam();
    auto m = make(1);
    record(*m);
    play(*m, c.stream);
    MediumFigures f = m->quality_figures();
    ASSERT_EQ(f.sources.size(), c.sources);
    const SourceFigures& s = f.sources[0];
    EXPECT_EQ(s.source.addr, kAddr);
    EXPECT_EQ(s.packets, c.packets);
    EXPECT_EQ(s.bytes, c.packets * 172);
    EXPECT_EQ(s.expected, c.expected);
    EXPECT_EQ(s.lost, c.lost);
    EXPECT_EQ(s.duplicates, c.duplicates);
    EXPECT_EQ(s.out_of_order, c.out_of_order);
    EXPECT_EQ(s.longest_silence_ms, c.silence_ms);
    EXPECT_EQ(s.longest_silence_start_ms, c.silence_start_ms);
    EXPECT_EQ(s.clock_rate, 8000u);
    EXPECT_EQ(f.ssrc_changes, c.ssrc_changes);
    EXPECT_EQ(f.datagrams, c.stream.size());
    EXPECT_EQ(f.longest_silence_ms, c.medium_silence_ms);
    EXPECT_EQ(f.malformed, 0u);
    EXPECT_EQ(f.buffer_drops, 0);
    m->media_change_state(MEDIA_STOPPED, 0, 0);
}

// Packets 20 ms apart unless said otherwise; the first arrives at 20 ms.
INSTANTIATE_TEST_SUITE_P(
    Streams, QualityLiveTest,
    ::testing::Values(
        LiveCase{"clean", paced(0xA, {1, 2, 3, 4, 5}), 1, 5, 5, 0, 0, 0, 20, 20, 0, 20},
        LiveCase{"two_lost", paced(0xA, {1, 2, 4, 5, 7}), 1, 5, 7, 2, 0, 0, 20, 20, 0, 20},
        LiveCase{"duplicate", paced(0xA, {1, 2, 2, 3}), 1, 4, 3, 0, 1, 0, 20, 20, 0, 20},
        LiveCase{"reordered", paced(0xA, {1, 3, 2, 4}), 1, 4, 4, 0, 0, 1, 20, 20, 0, 20},
        LiveCase{"wrap", paced(0xA, {65534, 65535, 0, 1}), 1, 4, 4, 0, 0, 0, 20, 20, 0, 20},
        LiveCase{"silence", paced(0xA, {1, 2, 3}) + std::vector<Sent>{{0xA, 4, 5000}, {0xA, 5, 20}}, 1, 5, 5, 0,
                 0, 0, 5000, 60, 0, 5000},
        // The sender's address goes on with a new SSRC: one change, two
        // sources (0xA first in key order).
        LiveCase{"source_change", paced(0xB, {7, 8, 9}) + paced(0xA, {100, 101}), 2, 2, 2, 0, 0, 0, 20, 80, 1,
                 20}),
    [](const ::testing::TestParamInfo<LiveCase>& i) { return std::string(i.param.name); });

TEST_F(QualityLiveTest, VatSourcesAreSendersOfTheConferenceAndVersion1SourcesTheirIds) {
    auto m = make(8);
    record(*m);
    const uint32_t kOther = 0x7F000002;
    for (uint32_t i = 0; i < 3; ++i) {
        advance(20);
        m->data(vat(0, kConf, 160 * i, i == 0), kAddr);
        m->data(vat(0, kConf, 160 * i, i == 0), kOther);
        m->data(vat(0, kConf + 1, 160 * i, i == 0), kOther);  // another conference: not this medium's
    }
    advance(20);
    m->data(rtpv1(7, 1000, {v1_ssrc(0x0777)}), kAddr);
    advance(20);
    m->data(rtpv1(9, 1040, {v1_ssrc(0x0777)}), kAddr);
    MediumFigures f = m->quality_figures();
    ASSERT_EQ(f.sources.size(), 3u);
    // Key order: vat before RTP version 1.
    EXPECT_EQ(f.sources[0].source, (LedgerSourceKey{LedgerProtocol::kVat, 0, kAddr, kConf}));
    EXPECT_EQ(f.sources[1].source, (LedgerSourceKey{LedgerProtocol::kVat, 0, kOther, kConf}));
    EXPECT_EQ(f.sources[0].packets, 3u);
    EXPECT_EQ(f.sources[0].clock_rate, 8000u);
    EXPECT_EQ(f.sources[0].expected, 0u);  // vat has no sequence numbers
    EXPECT_EQ(f.sources[2].source, (LedgerSourceKey{LedgerProtocol::kRtpV1, 0x0777, kAddr, 0}));
    EXPECT_EQ(f.sources[2].expected, 3u);
    EXPECT_EQ(f.sources[2].lost, 1u);
    EXPECT_EQ(f.datagrams, 8u);
    m->media_change_state(MEDIA_STOPPED, 0, 0);
}

TEST_F(QualityLiveTest, MalformedDatagramsCountForTheMedium) {
    auto m = make(2);
    record(*m);
    m->data(std::string("\x80\x00\x00", 3));
    play(*m, paced(0xA, {1, 2}));
    MediumFigures f = m->quality_figures();
    EXPECT_EQ(f.malformed, 1u);
    EXPECT_EQ(f.datagrams, 2u);
    m->media_change_state(MEDIA_STOPPED, 0, 0);
}

TEST_F(QualityLiveTest, TheSidecarIsWrittenOnCloseAndMergedWhenAppending) {
    auto m = make(3, "side");
    const std::string side = LedgerSidecar::name_for(prefix("side"));
    record(*m);
    play(*m, paced(0xA, {1, 2, 4}));
    advance(100);
    ASSERT_EQ(m->media_change_state(MEDIA_STOPPED, 0, 0), MRC_OK);
    MediumFigures first;
    std::string error;
    ASSERT_TRUE(LedgerSidecar::read(side, &first, &error)) << error;
    EXPECT_FALSE(first.from_files);
    EXPECT_EQ(first, m->quality_figures());
    ASSERT_EQ(first.sources.size(), 1u);
    EXPECT_EQ(first.sources[0].lost, 1u);
    EXPECT_EQ(first.last_ms, 160u);  // closed 100 ms after the last packet

    // Appending: the new part starts where the recording ended.
    const uint32_t end = m->get_length();
    record(*m, end);
    play(*m, paced(0xA, {5, 6, 8}) + paced(0xC, {1}));
    ASSERT_EQ(m->media_change_state(MEDIA_STOPPED, 0, 0), MRC_OK);
    MediumFigures whole;
    ASSERT_TRUE(LedgerSidecar::read(side, &whole, &error)) << error;
    ASSERT_EQ(whole.sources.size(), 2u);
    EXPECT_EQ(whole.datagrams, 7u);
    EXPECT_EQ(whole.sources[0].packets, 6u);
    EXPECT_EQ(whole.sources[0].lost, 2u);
    EXPECT_EQ(whole.sources[0].first_ms, 20u);
    EXPECT_EQ(whole.sources[1].packets, 1u);
    EXPECT_EQ(whole.first_ms, 20u);
    EXPECT_GE(whole.last_ms, end + 80);
}

TEST_F(QualityLiveTest, AppendingToARecordingWithoutAReadableSidecarComputesTheWholeFromTheFiles) {
    // A recording made before sidecars existed (three packets, one lost),
    // next to a damaged sidecar.
    write_recording(prefix("old"), {rec(0, KIV_CH_DATA, rtp(0, 1, 0, 0xA), NEW_TS | NEW_SP | NEW_FMT),
                                    rec(20, KIV_CH_DATA, rtp(0, 2, 160, 0xA)),
                                    rec(60, KIV_CH_DATA, rtp(0, 4, 480, 0xA)), rec(100, KIV_CH_TIME, "")});
    const std::string side = LedgerSidecar::name_for(prefix("old"));
    {
        std::FILE* f = std::fopen(side.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("{\"format\": 1, \"kind\": ", f);
        std::fclose(f);
    }
    auto m = make(6, "old");
    EXPECT_EQ(m->get_length(), 100u);
    record(*m, 100);
    play(*m, paced(0xB, {1, 2}));
    ASSERT_EQ(m->media_change_state(MEDIA_STOPPED, 0, 0), MRC_OK);
    MediumFigures whole;
    std::string error;
    ASSERT_TRUE(LedgerSidecar::read(side, &whole, &error)) << error;
    EXPECT_TRUE(whole.from_files);
    EXPECT_EQ(whole.buffer_drops, -1);
    uint64_t packets = 0, lost = 0;
    for (const SourceFigures& s : whole.sources) {
        packets += s.packets;
        lost += s.lost;
    }
    EXPECT_EQ(packets, 5u);
    EXPECT_EQ(lost, 1u);
}

TEST_F(QualityLiveTest, ASidecarLeftNextToEmptyFilesIsNotAddedIn) {
    const std::string side = LedgerSidecar::name_for(prefix("blank"));
    MediumFigures stale;
    stale.datagrams = 99;
    std::string error;
    ASSERT_TRUE(LedgerSidecar::write(side, stale, &error)) << error;
    auto m = make(7, "blank");
    record(*m);
    play(*m, paced(0xA, {1, 2}));
    ASSERT_EQ(m->media_change_state(MEDIA_STOPPED, 0, 0), MRC_OK);
    MediumFigures now;
    ASSERT_TRUE(LedgerSidecar::read(side, &now, &error)) << error;
    EXPECT_EQ(now.datagrams, 2u);
}

TEST_F(QualityLiveTest, TheSilenceAlarmRisesWhenARealStreamPausesAndClearsWhenItGoesOn) {
    feedback().silence_after = 2;
    auto m = make(4, "alarm");
    Endpoint e = endpoint(4);
    MCSocket tx;
    ASSERT_EQ(tx.open(e.group, e.port, 0), 1);
    record(*m);
    auto send = [&](uint16_t seq) {
        std::string p = rtp(0, seq, 160u * seq, 0x0a0b0c0d);
        ASSERT_EQ(tx.mcs_send(p.data(), static_cast<int>(p.size())), static_cast<int>(p.size()));
    };
    for (uint16_t seq = 1; seq <= 5; ++seq) {
        advance(20);
        send(seq);
    }
    ASSERT_TRUE(pump_until([&] { return m->quality_figures().datagrams == 5; }));
    EXPECT_FALSE(m->silence_alarm_raised());
    // The stream pauses; the session clock moves on 3 s; the medium's own
    // status timer (once a second while recording) notices.
    advance(3000);
    ASSERT_TRUE(pump_until([&] { return m->silence_alarm_raised(); }, 10000));
    EXPECT_EQ(feedback().silences, (std::vector<std::string>{"1 1 3"}));
    // The stream goes on: cleared with the first datagram.
    advance(20);
    send(6);
    ASSERT_TRUE(pump_until([&] { return !m->silence_alarm_raised(); }, 10000));
    EXPECT_EQ(feedback().silences.back(), "1 0 3");
    // Paused again, then stopped: the stop clears the raised alarm.
    advance(5000);
    ASSERT_TRUE(pump_until([&] { return m->silence_alarm_raised(); }, 10000));
    m->media_change_state(MEDIA_STOPPED, 0, 0);
    EXPECT_FALSE(m->silence_alarm_raised());
    EXPECT_EQ(feedback().silences.size(), 4u);
    EXPECT_EQ(feedback().silences.back().rfind("1 0 ", 0), 0u) << feedback().silences.back();
    EXPECT_EQ(m->quality_figures().sources.at(0).longest_silence_ms, 3020u);
}

TEST_F(QualityLiveTest, NoAlarmWhenSwitchedOff) {
    feedback().silence_after = 0;
    auto m = make(5, "off");
    record(*m);
    advance(60000);
    m->media_timeout();
    EXPECT_FALSE(m->silence_alarm_raised());
    EXPECT_TRUE(feedback().silences.empty());
    m->media_change_state(MEDIA_STOPPED, 0, 0);
}

}  // namespace
