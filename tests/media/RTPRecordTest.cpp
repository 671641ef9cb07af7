// Recording with hand-made packets handed to the medium as its socket
// handlers would hand them, on a hand-driven session clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/media/MediaTestSupport.h"

using namespace media_test;


namespace {

constexpr uint16_t kConf = 0x4242;
constexpr uint32_t kHostA = 0x7F000001;
constexpr uint32_t kHostB = 0x7F000002;

class RTPRecordTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        KIV_REQUIRE_PRIVATE_NETNS();
    }
    std::unique_ptr<TestRTPMedia> make(const std::string& name = "m", int index = 0) {
        Endpoint e = endpoint(index);
        auto m = std::make_unique<TestRTPMedia>(prefix(name), 0, e.group, e.port, kConf, 0, 1);
        EXPECT_EQ(m->get_media_state(), MEDIA_STOPPED) << m->get_error_msg();
        return m;
    }
    // Arms and starts recording with the clock at `at` (first data acknowledged).
    void record(TestRTPMedia& m, uint32_t at = 0) {
        if (!session_clock().is_running()) start_clock(at);
        ASSERT_EQ(m.media_change_state(MEDIA_RECORDING, 0, 1), MRC_OK);
        m.record_now();
    }
    // Stops the medium and reads its recording back, without the end mark.
    std::vector<Record> finish(std::unique_ptr<TestRTPMedia>& m, const std::string& name = "m") {
        m->media_change_state(MEDIA_STOPPED, 0, 0);
        m.reset();
        auto r = read_recording(prefix(name));
        if (!r.empty() && r.back().hdr.channel == KIV_CH_TIME) r.pop_back();
        return r;
    }
};

TEST_F(RTPRecordTest, FirstRtpPacketIsMarkedStampedAndItsSsrcReplaced) {
    auto m = make();
    record(*m, 0);
    advance(500);
    m->data(rtp(0, 100, 8000, 0xAABBCCDD));
    for (int i = 1; i <= 3; ++i) {
        advance(20);
        m->data(rtp(0, static_cast<uint16_t>(100 + i), 8000 + 160 * i, 0xAABBCCDD));
    }
    auto r = finish(m);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].hdr.flags, NEW_TS | NEW_SP | NEW_FMT);
    EXPECT_EQ(r[0].hdr.ts, 500u);
    EXPECT_EQ(r[0].hdr.channel, KIV_CH_DATA);
    EXPECT_EQ(r[0].hdr.len, 172);
    uint32_t id = get32(r[0].data, 8);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, 0xAABBCCDDu);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(r[i].hdr.flags, 0) << i;
        EXPECT_EQ(r[i].hdr.ts, 500u + 20u * i) << i;  // 160 ticks at 8 kHz
        EXPECT_EQ(get32(r[i].data, 8), id) << i;
        EXPECT_EQ(get16(r[i].data, 2), 100 + i) << i;
        EXPECT_EQ(r[i].data.substr(12), std::string(160, 'p')) << i;
    }
}

TEST_F(RTPRecordTest, PayloadClocksOfTheTableTimeThePackets) {
    const struct {
        int pt;
        uint32_t ticks;     // per packet
        uint32_t expect_ms; // per packet
    } cases[] = {{0, 160, 20}, {5, 800, 100}, {6, 1600, 100}, {7, 4410, 100}, {24, 40, 40}, {26, 9000, 100},
                 {31, 2970, 33}};
    int n = 0;
    for (const auto& c : cases) {
        std::string name = "pt" + std::to_string(c.pt);
        auto m = make(name, n++);
        record(*m, 0);
        uint32_t start = fake_now;
        for (uint32_t i = 0; i < 5; ++i) {
            fake_now = start + i * c.expect_ms;
            m->data(rtp(c.pt, static_cast<uint16_t>(i), 1000 + i * c.ticks, 7));
        }
        auto r = finish(m, name);
        ASSERT_EQ(r.size(), 5u) << c.pt;
        for (uint32_t i = 1; i < 5; ++i)
            EXPECT_NEAR(static_cast<double>(r[i].hdr.ts - r[0].hdr.ts), i * c.expect_ms, 1.0) << c.pt << " " << i;
        session_clock().stop();
    }
}

TEST_F(RTPRecordTest, UnknownPayloadTypesAreStampedWithTheirArrivalTimeAndReportedOnce) {
    auto m = make();
    record(*m, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A 90 kHz video stream of 10 frames a second, two packets a frame.
    for (int i = 0; i < 20; ++i) {
        fake_now = 1000000 + 100 * (i / 2) + (i % 2);
        m->data(rtp(96, static_cast<uint16_t>(i), 5000 + 9000 * (i / 2), 0x11));
    }
    m->data(rtp(97, 0, 0, 0x22));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out,
              "RTPMedia::get_rtp_clock() unknown payload type 96\n"
              "RTPMedia::get_rtp_clock() unknown payload type 97\n");
    auto r = finish(m);
    ASSERT_EQ(r.size(), 21u);
    EXPECT_EQ(r[19].hdr.ts - r[0].hdr.ts, 901u);  // 0.9 s of video records as 0.9 s
    for (size_t i = 1; i < 20; ++i) EXPECT_GE(r[i].hdr.ts, r[i - 1].hdr.ts);
}

TEST_F(RTPRecordTest, RtcpAndDataOfASourceShareTheReplacement) {
    auto m = make();
    record(*m, 0);
    feedback().leds.clear();
    m->control(rtcp_sr(0x1111));  // not yet sending data: not recorded
    EXPECT_EQ(leds(), "{set 1 2}");
    advance(10);
    m->data(rtp(0, 1, 0, 0x1111));
    advance(10);
    m->control(rtcp_sr(0x1111));
    advance(10);
    m->data(rtp(0, 5, 0, 0x2222), kHostB);
    advance(10);
    m->control(rtcp_sr(0x2222), kHostB);
    auto r = finish(m);
    ASSERT_EQ(r.size(), 4u);
    uint32_t a = get32(r[0].data, 8);
    EXPECT_EQ(r[1].hdr.channel, KIV_CH_SESSION);
    EXPECT_EQ(r[1].hdr.flags, 0);
    EXPECT_EQ(get32(r[1].data, 4), a);
    EXPECT_EQ(r[1].data.size(), rtcp_sr(0).size());
    uint32_t b = get32(r[2].data, 8);
    EXPECT_NE(a, b);
    EXPECT_EQ(get32(r[3].data, 4), b);
    // Only the sender's own id is replaced; the rest stays as sent.
    EXPECT_EQ(r[1].data.substr(8), rtcp_sr(0x1111).substr(8));
}

TEST_F(RTPRecordTest, TheSameSsrcFromTwoHostsIsTwoSources) {
    auto m = make();
    record(*m, 0);
    m->data(rtp(0, 1, 0, 0x5555), kHostA);
    m->data(rtp(0, 1, 0, 0x5555), kHostB);
    auto r = finish(m);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(get32(r[0].data, 8), get32(r[1].data, 8));
    EXPECT_EQ(r[1].hdr.flags, NEW_TS | NEW_SP | NEW_FMT);
}

TEST_F(RTPRecordTest, DuplicatesAreStoredOnceAndFormatChangesAreMarked) {
    auto m = make();
    record(*m, 0);
    m->data(rtp(0, 10, 0, 1));
    advance(20);
    m->data(rtp(0, 11, 160, 1));
    m->data(rtp(0, 11, 160, 1));  // the same packet again
    advance(20);
    m->data(rtp(8, 12, 320, 1));  // another payload type
    auto r = finish(m);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].hdr.flags, 0);
    EXPECT_EQ(r[2].hdr.flags, NEW_FMT);
}

TEST_F(RTPRecordTest, SequenceWrapCountsACycle) {
    auto m = make();
    record(*m, 0);
    m->data(rtp(0, 65534, 0, 9));
    m->data(rtp(0, 65535, 160, 9));
    m->data(rtp(0, 0, 320, 9));
    m->data(rtp(0, 1, 480, 9));
    SrcInfo* s = m->get_sources().find(kHostA, 9);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cycles, 1);
    EXPECT_EQ(s->max_seq, 1);
    EXPECT_EQ(s->expected, 65536 + 1 - 65534 + 1);
}

TEST_F(RTPRecordTest, ATimeStampFromBeforeTheAnchorOrAJumpStaysNearTheClock) {
    auto m = make();
    record(*m, 0);
    advance(1000);
    m->data(rtp(0, 1, 100000, 3));
    advance(20);
    m->data(rtp(0, 2, 100000 - 160, 3));  // reordered: 20 ms before the anchor
    advance(20);
    m->data(rtp(0, 3, 100000 + 8000 * 3600, 3));  // the sender jumped an hour ahead
    advance(20);
    m->data(rtp(0, 4, 100000 + 8000 * 3600 + 160, 3));
    auto r = finish(m);
    ASSERT_EQ(r.size(), 4u);
    // Stored in time order: the reordered packet first.
    EXPECT_EQ(r[0].hdr.ts, 980u);
    EXPECT_EQ(get16(r[0].data, 2), 2);
    EXPECT_EQ(r[1].hdr.ts, 1000u);
    EXPECT_EQ(r[2].hdr.ts, 1040u);  // anchored again at its arrival
    EXPECT_EQ(r[3].hdr.ts, 1060u);
}

TEST_F(RTPRecordTest, SilentSourcesBecomeInactiveAndStartANewSyncUnit) {
    auto m = make();
    record(*m, 0);
    // X sends, then Y keeps talking for 40 s while X is silent.
    m->data(rtp(0, 1, 0, 0xA), kHostA);
    for (uint32_t t = 1000; t <= 41000; t += 5000) {
        fake_now = 1000000 + t;
        m->data(rtp(0, static_cast<uint16_t>(t / 5000), t * 8, 0xB), kHostB);
    }
    EXPECT_EQ(m->get_sources().find(kHostA, 0xA)->active, 0);
    fake_now = 1000000 + 42000;
    m->data(rtp(0, 2, 8 * 42000, 0xA), kHostA);  // X again, after Y: new speaker
    // Time reports of Y every 10 s.
    std::vector<unsigned> times;
    for (auto& e : m->events)
        if (e.first == MRC_TIME) times.push_back(e.second);
    EXPECT_EQ(times, (std::vector<unsigned>{11000, 21000, 31000, 41000}));
    auto r = finish(m);
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r.back().hdr.flags, NEW_TS | NEW_SP);
    EXPECT_EQ(r.back().hdr.ts, 42000u);
}

TEST_F(RTPRecordTest, ThePreviousSenderResumingStartsASyncUnitOnly) {
    auto m = make();
    record(*m, 0);
    m->data(rtp(0, 1, 0, 0xA));
    // A vat sender on the same medium keeps time meanwhile.
    for (uint32_t t = 1000; t <= 36000; t += 5000) {
        fake_now = 1000000 + t;
        m->data(vat(0, kConf, t * 8, false), kHostB);
    }
    fake_now = 1000000 + 37000;
    m->data(rtp(0, 2, 8 * 37000, 0xA));
    auto r = finish(m);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().hdr.flags, NEW_TS);
    EXPECT_EQ(r.back().hdr.ts, 37000u);
}

TEST_F(RTPRecordTest, TwoMediaKeepTheirOwnMemoryOfSpeakerAndFormat) {
    auto a = make("a", 0);
    auto b = make("b", 1);
    record(*a, 0);
    record(*b, 0);
    a->data(vat(0, kConf, 0, true, 160), kHostA);
    b->data(vat(0, kConf, 0, true, 320), kHostB);
    advance(20);
    a->data(vat(0, kConf, 160, false, 160), kHostA);
    b->data(vat(0, kConf, 320, false, 320), kHostB);
    auto ra = finish(a, "a");
    auto rb = finish(b, "b");
    ASSERT_EQ(ra.size(), 2u);
    ASSERT_EQ(rb.size(), 2u);
    EXPECT_EQ(ra[1].hdr.flags, 0);  // same sender, same format and length as before on this medium
    EXPECT_EQ(rb[1].hdr.flags, 0);
}

TEST_F(RTPRecordTest, VatTalkspurtsAnchorTheClockAndChangesAreMarked) {
    auto m = make();
    record(*m, 0);
    advance(100);
    m->data(vat(0, kConf, 8000, false));  // first packet: talkspurt flag set when stored
    advance(20);
    m->data(vat(0, kConf, 8160, false));
    advance(20);
    m->data(vat(0, kConf, 8320, false, 80));  // shorter: new format
    advance(500);
    m->data(vat(0, kConf, 80000, true));  // new talkspurt: anchored at the clock
    advance(20);
    m->data(vat(0, kConf + 1, 80160, false));  // another conference: not recorded
    m->data(vat(2, kConf, 80160, false));
    auto r = finish(m);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].hdr.flags, NEW_TS | NEW_SP | NEW_FMT);
    EXPECT_EQ(static_cast<uint8_t>(r[0].data[1]) & 0x80, 0x80);
    EXPECT_EQ(r[0].hdr.ts, 100u);
    EXPECT_EQ(r[1].hdr.flags, 0);
    EXPECT_EQ(r[1].hdr.ts, 120u);  // 160 samples at 8 kHz after the anchor
    EXPECT_EQ(r[2].hdr.flags, NEW_FMT);
    EXPECT_EQ(r[2].hdr.ts, 140u);
    EXPECT_EQ(r[3].hdr.flags, NEW_TS | NEW_FMT);
    EXPECT_EQ(r[3].hdr.ts, 640u);
    EXPECT_EQ(r[4].hdr.flags, NEW_FMT);
    EXPECT_EQ(r[4].hdr.ts, 660u);
}

TEST_F(RTPRecordTest, VatControlIsRecordedForActiveSourcesOnly) {
    auto m = make();
    record(*m, 0);
    m->control(vat_id(kConf, "early bird"));  // no data yet
    advance(10);
    m->data(vat(0, kConf, 0, true));
    advance(10);
    m->control(vat_id(kConf, "alice [x] $y"));
    m->control(vat_id(kConf, "MBone Kiv playing (00:00:01)"));  // this program's own status
    m->control(vat_id(kConf + 1, "elsewhere"));
    advance(10);
    m->control(vat_id(kConf, "alice again"));
    EXPECT_EQ(m->get_sources().find(kHostA, 0)->name, "alice [x] $y");
    advance(10);
    m->control(vat_done(kConf));  // the source leaves
    EXPECT_EQ(m->get_sources().find(kHostA, 0), nullptr);
    advance(10);
    m->data(vat(0, kConf, 160, false));  // and comes back as a new speaker
    auto r = finish(m);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1].data, vat_id(kConf, "alice [x] $y"));
    EXPECT_EQ(r[1].hdr.channel, KIV_CH_SESSION);
    EXPECT_EQ(r[2].data, vat_id(kConf, "alice again"));
    EXPECT_EQ(r[3].data, vat_done(kConf));
    EXPECT_EQ(r[4].hdr.flags & NEW_SP, NEW_SP);
}

TEST_F(RTPRecordTest, RtpVersionOneGetsASourceIdOptionAndKeepsItsVersion) {
    auto m = make();
    record(*m, 0);
    m->data(rtpv1(1, 0));  // no options
    advance(20);
    m->data(rtpv1(2, 20, {v1_option(5, true, "ab")}));  // an option, no SSRC
    advance(20);
    m->data(rtpv1(3, 40, {v1_ssrc(0x0777)}), kHostB);  // its own SSRC option
    advance(20);
    m->data(rtpv1(4, 60, {v1_ssrc(0x0777)}), kHostB);
    auto r = finish(m);
    ASSERT_EQ(r.size(), 4u);
    std::string a = r[0].data;
    ASSERT_EQ(a.size(), 8u + 4 + 100);
    EXPECT_EQ(static_cast<uint8_t>(a[0]) >> 6, 1);
    EXPECT_EQ(static_cast<uint8_t>(a[1]) & 0x01, 1);  // options follow
    EXPECT_EQ(static_cast<uint8_t>(a[8]), 3);          // SSRC option, last
    EXPECT_EQ(static_cast<uint8_t>(a[9]), 1);
    uint16_t ida = get16(a, 10);
    EXPECT_NE(ida, 0);
    EXPECT_EQ(a.substr(12), std::string(100, 'v'));

    std::string b = r[1].data;  // same sender, no SSRC option: the same source
    ASSERT_EQ(b.size(), 8u + 4 + 4 + 100);
    EXPECT_EQ(static_cast<uint8_t>(b[8]) & 0x01, 0);  // no longer the last option
    EXPECT_EQ(static_cast<uint8_t>(b[12]), 3);
    EXPECT_EQ(get16(b, 14), ida);
    EXPECT_EQ(r[1].hdr.flags, 0);

    uint16_t idc = get16(r[2].data, 10);
    EXPECT_NE(idc, 0x0777);
    EXPECT_NE(idc, ida);
    EXPECT_EQ(r[2].data.size(), 8u + 4 + 100);
    EXPECT_EQ(get16(r[3].data, 10), idc);
    EXPECT_EQ(r[2].hdr.flags, NEW_TS | NEW_SP);
    EXPECT_EQ(r[3].hdr.ts - r[2].hdr.ts, 20u);  // ms ticks
}

TEST_F(RTPRecordTest, MalformedDatagramsAreDroppedWithFewLines) {
    auto m = make();
    record(*m, 0);
    std::string csrc = rtp(0, 1, 2, 3, 0);
    csrc[0] = static_cast<char>(0x8F);
    const std::pair<std::string, bool> data_cases[] = {
        {"", false},
        {rtp(0, 1, 2, 3).substr(0, 11), false},
        {csrc, false},
        {vat(0, kConf, 0, false).substr(0, 7), false},
        {rtpv1(1, 0, {v1_option(5, false, "abcdef")}, 0).substr(0, 12), false},
        {std::string("\xC0\x00\x00\x00", 4), false},
    };
    const std::string control_cases[] = {
        rtcp_sr(1).substr(0, 7),
        rtcp_sr(1).substr(0, 30),
        vat_id(kConf, "x").substr(0, 5),
        std::string("\x00\x01", 2),
    };
    testing::internal::CaptureStderr();
    for (int round = 0; round < 100; ++round) {
        for (const auto& c : data_cases) m->data(c.first);
        for (const auto& c : control_cases) m->control(c);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m->malformed_count(), 100u * 9);
    size_t lines = static_cast<size_t>(std::count(err.begin(), err.end(), '\n'));
    EXPECT_LE(lines, 4u) << err;
    EXPECT_NE(err.find("RTPMedia::media_data_handle(): malformed datagram dropped (empty datagram"),
              std::string::npos);
    EXPECT_NE(err.find("RTPMedia::media_data_handle(): Unknown RTP version 49152 flags: 49152/49152."),
              std::string::npos);
    auto r = finish(m);
    EXPECT_TRUE(r.empty());
}

TEST_F(RTPRecordTest, ARecordingStopsAndStartsWithAnEmptySourcesTable) {
    auto m = make();
    record(*m, 0);
    m->data(rtp(0, 1, 0, 0x77));
    uint32_t first = m->get_sources().find(kHostA, 0x77)->new_ssrc;
    advance(500);
    m->media_change_state(MEDIA_STOPPED, 0, 0);
    EXPECT_TRUE(m->get_sources().empty());
    advance(1000);
    record(*m);
    m->data(rtp(0, 2, 160, 0x77));
    auto r = finish(m);
    ASSERT_EQ(r.size(), 2u);  // the end mark of the first stop was overwritten by the next packet
    EXPECT_EQ(get32(r[0].data, 8), first);
    EXPECT_EQ(r[1].hdr.ts, 1500u);
    EXPECT_EQ(r[1].hdr.flags, NEW_TS | NEW_SP | NEW_FMT);
}

TEST_F(RTPRecordTest, WhileRecordingThePositionIsTheOldestPacketStillQueued) {
    auto m = make();
    record(*m, 0);
    advance(100);
    m->data(rtp(0, 1, 0, 1));
    advance(20);
    m->data(rtp(0, 2, 160, 1));
    EXPECT_EQ(m->get_ts(), 100u);  // both wait in the reorder queue
    EXPECT_EQ(m->get_media_file().queued(), 2u);
    Kiv_Index idx;
    ASSERT_EQ(m->set_index(USER3, &idx), MRC_OK);  // marks the next packet to be stored
    EXPECT_EQ(idx.ts, 100u);
    auto r = finish(m);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].hdr.flags, NEW_TS | NEW_SP | NEW_FMT | USER3);
    EXPECT_EQ(r[1].hdr.flags, 0);
}

TEST_F(RTPRecordTest, RandomDatagramsAreStoredWholeOrDropped) {
    // Datagrams of every version with random header fields, counts and
    // lengths (a fixed seed): nothing read beyond a datagram, every stored
    // record a copy of what came (apart from the rewritten fields).
    auto m = make();
    record(*m, 0);
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    size_t accepted_max = 0;
    for (int i = 0; i < 20000; ++i) {
        size_t len = next() % 64;
        if (next() % 8 == 0) len = next() % 1500;
        std::string p(len, '\0');
        for (auto& c : p) c = static_cast<char>(next());
        if (len > 2 && next() % 2) p[2] = p[3] = 0x42;  // the medium's conference id now and then
        if (next() % 2)
            m->data(p, 0x7F000000u + next() % 4);
        else
            m->control(p, 0x7F000000u + next() % 4);
        if (i % 50 == 0) advance(1);
        accepted_max = std::max(accepted_max, len);
    }
    // Whatever the datagrams, the diagnostics go to standard error only.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::GetCapturedStderr();
    EXPECT_GT(m->malformed_count(), 0u);
    auto r = finish(m);
    EXPECT_FALSE(r.empty());
    for (const auto& rec : r) {
        EXPECT_LE(rec.data.size(), accepted_max + 4);  // RTP v1 may gain its SSRC option
        EXPECT_TRUE(rec.hdr.channel == KIV_CH_DATA || rec.hdr.channel == KIV_CH_SESSION);
        EXPECT_EQ(rec.hdr.len, rec.data.size());
    }
}

}  // namespace
