// Playback: recordings written with the file layer, read and sent by the
// medium one record per call, caught by a socket of the test on the group.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "loop/Clock.h"
#include "tests/media/MediaTestSupport.h"

using namespace media_test;

using testing_support::pump_until;

namespace {

constexpr uint16_t kConf = 0x0900;

class RTPPlayTest : public MediaTest {
protected:
    Endpoint e;
    Capture data;
    Capture control;

    void SetUp() override {
        MediaTest::SetUp();
        KIV_REQUIRE_PRIVATE_NETNS();
        e = endpoint();
        ASSERT_TRUE(data.listen(e));
        ASSERT_TRUE(control.listen(e, 1));
    }
    std::unique_ptr<TestRTPMedia> open_recording(const std::vector<Record>& records, int read_only = 1) {
        write_recording(prefix(), records);
        auto m = std::make_unique<TestRTPMedia>(prefix(), read_only, e.group, e.port, kConf, 0, 1);
        EXPECT_EQ(m->get_media_state(), MEDIA_STOPPED) << m->get_error_msg();
        EXPECT_EQ(m->media_change_state(MEDIA_PLAYING, 0, 0), MRC_OK);
        return m;
    }
    // Reads and sends `n` units, one record each; returns the time stamps read.
    std::vector<unsigned> play(TestRTPMedia& m, int n, float speed, bool first = true) {
        std::vector<unsigned> ts;
        for (int i = 0; i < n; ++i) {
            unsigned t = 99;
            media_rcs rc = m.read_next_sync_unit(&t, speed, first && i == 0);
            // The last record comes with the end (sent here all the same).
            EXPECT_TRUE(rc == MRC_OK || rc == MRC_END_OF_FILE) << i << " " << rc;
            ts.push_back(t);
            m.send_pending_sync_unit();
        }
        return ts;
    }
    bool wait_for(Capture& c, size_t n, int ms = 2000) {
        return pump_until([&] { return c.got.size() >= n; }, ms);
    }
    void settle() { pump_until([] { return false; }, 150); }
};

TEST_F(RTPPlayTest, RtpPacketsGoOutInOrderWithFreshSequenceNumbersAndAFirstMarker) {
    auto m = open_recording({rec(1000, 1, rtp(0, 500, 8000, 0xAA)), rec(1020, 1, rtp(0, 501, 8160, 0xAA)),
                             rec(1040, 1, rtp(0, 502, 8320, 0xAA)), rec(1060, 1, rtp(0, 503, 8480, 0xAA))});
    auto ts = play(*m, 3, 1.0f);
    EXPECT_EQ(ts, (std::vector<unsigned>{1000, 1020, 1040}));
    ASSERT_TRUE(wait_for(data, 3));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(get16(data.got[i], 2), i) << i;
        EXPECT_EQ(get32(data.got[i], 4), 8000u + 160 * i) << i;
        EXPECT_EQ(get32(data.got[i], 8), 0xAAu) << i;
        EXPECT_EQ(static_cast<uint8_t>(data.got[i][1]) & 0x80, i == 0 ? 0x80 : 0) << i;  // audio: marker first
        EXPECT_EQ(data.got[i].substr(12), std::string(160, 'p'));
    }
    EXPECT_EQ(m->send_pending_sync_unit(), MRC_NOTHING_PENDING);
}

TEST_F(RTPPlayTest, SpeedScalesRtpTimeStampsAtExactlyDoubleAndHalfSpeed) {
    const struct {
        float speed;
        uint32_t media_ts;
        uint32_t queue_ts;
    } cases[] = {{2.0f, 4000, 500}, {0.5f, 16000, 2000}, {1.5f, 8000, 1000}, {1.0f, 8000, 1000}};
    for (const auto& c : cases) {
        std::string name = "s" + std::to_string(static_cast<int>(c.speed * 10));
        write_recording(prefix(name), {rec(1000, 1, rtp(26, 7, 8000, 0xBB, 100))});
        TestRTPMedia m(prefix(name), 1, e.group, e.port, kConf, 0, 1);
        m.media_change_state(MEDIA_PLAYING, 0, 0);
        unsigned ts = 0;
        ASSERT_EQ(m.read_next_sync_unit(&ts, c.speed, 1), MRC_END_OF_FILE);
        EXPECT_EQ(ts, 1000u) << c.speed;  // the scheduler gets the stored time stamp
        EXPECT_EQ(m.queued_ts(), c.queue_ts) << c.speed;
        EXPECT_FLOAT_EQ(m.get_speed(), c.speed);
        m.send_pending_sync_unit();
        size_t n = data.got.size();
        ASSERT_TRUE(wait_for(data, n + 1)) << c.speed;
        EXPECT_EQ(get32(data.got[n], 4), c.media_ts) << c.speed;
        // Video: no marker for being first, but this is the last packet.
        EXPECT_EQ(static_cast<uint8_t>(data.got[n][1]) & 0x80, 0x80) << c.speed;
    }
}

TEST_F(RTPPlayTest, ASpeedOfZeroKeepsThePreviousSpeed) {
    auto m = open_recording({rec(0, 1, rtp(0, 1, 100, 1)), rec(20, 1, rtp(0, 2, 260, 1)), rec(40, 1, rtp(0, 3, 420, 1))});
    unsigned ts;
    m->read_next_sync_unit(&ts, 2.0f, 1);
    m->read_next_sync_unit(&ts, 0.0f, 0);
    EXPECT_FLOAT_EQ(m->get_speed(), 2.0f);
    EXPECT_EQ(m->queued_ts(), 10u);
}

TEST_F(RTPPlayTest, VatPcmIsDecimatedAtDoubleAndDoubledAtHalfSpeed) {
    std::string pcm = vat(0, 0x1111, 8000, false, 160);
    const struct {
        float speed;
        size_t length;
        uint32_t vat_ts;
    } cases[] = {{2.0f, 8 + 80, 4000}, {0.5f, 8 + 320, 16000}, {1.5f, 8 + 160, 8000}};
    int k = 0;
    for (const auto& c : cases) {
        std::string name = "v" + std::to_string(k++);
        write_recording(prefix(name), {rec(500, 1, pcm)});
        TestRTPMedia m(prefix(name), 1, e.group, e.port, kConf, 0, 1);
        m.media_change_state(MEDIA_PLAYING, 0, 0);
        unsigned ts;
        m.read_next_sync_unit(&ts, c.speed, 1);
        EXPECT_EQ(m.queued_ts(), 500u);  // vat units are not rescheduled
        m.send_pending_sync_unit();
        size_t n = data.got.size();
        ASSERT_TRUE(wait_for(data, n + 1));
        const std::string& got = data.got[n];
        ASSERT_EQ(got.size(), c.length) << c.speed;
        EXPECT_EQ(get16(got, 2), kConf);  // the medium's conference id
        EXPECT_EQ(get32(got, 4), c.vat_ts);
        EXPECT_EQ(static_cast<uint8_t>(got[1]) & 0x80, 0x80);  // first after a start: talkspurt
        for (size_t i = 0; i + 8 < got.size(); ++i) {
            uint8_t expect = c.speed == 2.0f ? static_cast<uint8_t>(2 * i + 1)
                             : c.speed == 0.5f ? static_cast<uint8_t>(i / 2)
                                               : static_cast<uint8_t>(i);
            ASSERT_EQ(static_cast<uint8_t>(got[8 + i]), expect) << c.speed << " sample " << i;
        }
    }
}

TEST_F(RTPPlayTest, VatPacketsWithUntrustedHeadersOrTooShortAreSentUnchanged) {
    const std::string cases[] = {
        vat(0, 0x1111, 8000, true, 160, 0x01),  // header length announced: not trusted
        vat(0, 0x1111, 8000, true, 160, 0x3F),
        vat(0, 0x1111, 8000, true, 0).substr(0, 6),  // shorter than its header
        vat(0, 0x1111, 8000, true, 0),
        vat(0, 0x1111, 8000, true, 1),
    };
    int k = 0;
    for (float speed : {2.0f, 0.5f}) {
        for (const std::string& p : cases) {
            std::string name = "u" + std::to_string(k++);
            write_recording(prefix(name), {rec(0, 1, p)});
            TestRTPMedia m(prefix(name), 1, e.group, e.port, kConf, 0, 1);
            m.media_change_state(MEDIA_PLAYING, 0, 0);
            unsigned ts;
            m.read_next_sync_unit(&ts, speed, 0);
            m.send_pending_sync_unit();
            size_t n = data.got.size();
            ASSERT_TRUE(wait_for(data, n + 1));
            std::string expect = p;
            expect[2] = static_cast<char>(kConf >> 8);
            expect[3] = static_cast<char>(kConf & 0xFF);
            if (p.size() >= 8 && (p[0] & 0x3F) == 0 && speed == 2.0f) {
                // a bare header (or one sample) is still adapted, within bounds
                EXPECT_EQ(data.got[n].size(), p.size() - (p.size() - 8) / 2) << k;
            } else if (p.size() >= 8 && (p[0] & 0x3F) == 0) {
                EXPECT_EQ(data.got[n].size(), 2 * p.size() - 8) << k;
            } else {
                EXPECT_EQ(data.got[n], expect) << k;
            }
        }
    }
}

TEST_F(RTPPlayTest, UnknownVatFormatsStopPlaybackWithAText) {
    auto m = open_recording({rec(0, 1, vat(9, 1, 0, true)), rec(20, 1, vat(1, 1, 160, false))});
    unsigned ts;
    testing::internal::CaptureStderr();
    EXPECT_EQ(m->read_next_sync_unit(&ts, 1.0f, 1), MRC_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "RTPMedia::read_next_sync_unit() unknown audio format (9).\n");
    EXPECT_EQ(m->get_error_msg(), "RTPMedia::read_next_sync_unit() unknown audio format (9).\n");
    EXPECT_EQ(m->read_next_sync_unit(&ts, 1.0f, 0), MRC_END_OF_FILE);  // format 1 is known
    EXPECT_EQ(m->queued(), 1u);
}

TEST_F(RTPPlayTest, SequenceNumbersOfEachSourceRunOnAcrossJumps) {
    std::vector<Record> r;
    for (int i = 0; i < 10; ++i) {
        r.push_back(rec(100 * i, 1, rtp(0, static_cast<uint16_t>(1000 + i), 800 * i, 0xA)));
        r.push_back(rec(100 * i + 50, 1, rtp(26, static_cast<uint16_t>(7000 + 3 * i), 9000 * i, 0xB, 50)));
    }
    auto m = open_recording(r);
    play(*m, 4, 1.0f);                      // A0 B0 A1 B1
    ASSERT_EQ(m->goto_ts(700), MRC_OK);    // a jump forward
    play(*m, 3, 1.0f);                      // A7 B7 A8
    ASSERT_EQ(m->goto_ts(100), MRC_OK);    // and back
    play(*m, 2, 1.0f);                      // A1 B1
    ASSERT_TRUE(wait_for(data, 9));
    std::vector<int> a, b;
    for (const auto& p : data.got) (get32(p, 8) == 0xA ? a : b).push_back(get16(p, 2));
    EXPECT_EQ(a, (std::vector<int>{0, 1, 2, 3, 4}));
    // B started at the number A had just used, then counts on by itself.
    EXPECT_EQ(b, (std::vector<int>{0, 1, 2, 3}));
    // The first packet after each jump carries the marker (audio only).
    EXPECT_EQ(static_cast<uint8_t>(data.got[4][1]) & 0x80, 0x80);
    EXPECT_EQ(static_cast<uint8_t>(data.got[7][1]) & 0x80, 0x80);
    EXPECT_EQ(static_cast<uint8_t>(data.got[6][1]) & 0x80, 0);
}

TEST_F(RTPPlayTest, TheEndIsDeliveredOnceAndThenReported) {
    auto m = open_recording({rec(0, 1, rtp(0, 1, 0, 1)), rec(20, 1, rtp(0, 2, 160, 1))});
    unsigned ts;
    EXPECT_EQ(m->read_next_sync_unit(&ts, 1.0f, 1), MRC_OK);
    EXPECT_EQ(m->read_next_sync_unit(&ts, 1.0f, 0), MRC_END_OF_FILE);
    EXPECT_EQ(ts, 20u);
    EXPECT_EQ(m->queued(), 1u);  // the last record is still delivered
    EXPECT_EQ(m->read_next_sync_unit(&ts, 1.0f, 0), MRC_END_OF_FILE);
    EXPECT_EQ(ts, 0u);
    EXPECT_EQ(m->queued(), 0u);
}

TEST_F(RTPPlayTest, TheEndMarkIsAUnitWithNothingToSend) {
    auto m = open_recording({rec(0, 1, rtp(0, 1, 0, 1)), rec(3000, KIV_CH_TIME, "")});
    unsigned ts;
    EXPECT_EQ(m->read_next_sync_unit(&ts, 2.0f, 1), MRC_OK);
    m->send_pending_sync_unit();
    EXPECT_EQ(m->read_next_sync_unit(&ts, 2.0f, 0), MRC_OK);
    EXPECT_EQ(ts, 3000u);
    EXPECT_EQ(m->queued_ts(), 1500u);
    EXPECT_EQ(m->send_pending_sync_unit(), MRC_OK);
    EXPECT_EQ(m->read_next_sync_unit(&ts, 2.0f, 0), MRC_END_OF_FILE);
    ASSERT_TRUE(wait_for(data, 1));
    settle();
    EXPECT_EQ(data.got.size(), 1u);
}

TEST_F(RTPPlayTest, MutedMediaReadAndDropTheirPacketsWithTheLedDark) {
    auto m = open_recording({rec(0, 1, rtp(0, 1, 0, 1)), rec(10, 0, vat_id(1, "x")), rec(20, 1, rtp(0, 2, 160, 1)),
                             rec(30, 1, rtp(0, 3, 320, 1))});
    m->set_mute(1);
    feedback().leds.clear();
    play(*m, 3, 1.0f);
    settle();
    EXPECT_TRUE(data.got.empty());
    EXPECT_EQ(leds(), "");
    m->set_mute(0);
    play(*m, 1, 1.0f, false);
    ASSERT_TRUE(wait_for(data, 1));
    EXPECT_EQ(leds(), "{set 1 1}");
}

TEST_F(RTPPlayTest, RtcpIsNeverReplayedAndVatControlIsRepeated) {
    auto m = open_recording({rec(0, 0, rtcp_sr(5)), rec(10, 0, vat_id(0x7777, "alice")), rec(20, 1, vat(0, 1, 0, true))});
    play(*m, 3, 1.0f);
    ASSERT_TRUE(wait_for(control, 1));
    settle();
    // Playing a vat packet makes the medium announce itself too; leave those out.
    auto played = [&] {
        std::vector<std::string> v;
        for (const auto& p : control.got)
            if (p.find("MBone Kiv") == std::string::npos) v.push_back(p);
        return v;
    };
    ASSERT_EQ(played().size(), 1u);
    EXPECT_EQ(played()[0], vat_id(kConf, "alice"));
    EXPECT_EQ(m->session_buffer_size(), static_cast<int>(vat_id(kConf, "alice").size()));
    // The last control packet goes out again with every status (every second while playing).
    ASSERT_TRUE(pump_until([&] { return played().size() >= 2; }, 3000));
    EXPECT_EQ(played()[1], vat_id(kConf, "alice"));
    // Stopped, the medium no longer announces the participant it played.
    m->media_change_state(MEDIA_STOPPED, 0, 0);
    settle();
    size_t n = played().size();
    m->media_timeout();
    settle();
    EXPECT_EQ(played().size(), n);
}

TEST_F(RTPPlayTest, VatMediaAnnounceThemselvesAndSayGoodbye) {
    {
        auto m = open_recording({rec(0, 1, vat(0, 1, 0, true)), rec(20, 1, vat(0, 1, 160, false))});
        EXPECT_EQ(m->get_rtp_version(), 0x8000);
        m->media_timeout();  // an RTP medium says nothing
        settle();
        EXPECT_TRUE(control.got.empty());
        start_clock(65000, 1.0f, 0);
        play(*m, 1, 1.0f);
        EXPECT_EQ(m->get_rtp_version(), 0);
        m->media_timeout();
        ASSERT_TRUE(wait_for(control, 1));
        EXPECT_EQ(control.got.back(), vat_id(kConf, "MBone Kiv playing (00:01:05)"));
        m->set_mute(1);
        ASSERT_TRUE(wait_for(control, 2));
        EXPECT_EQ(control.got.back(), vat_id(kConf, "<MBone Kiv playing (00:01:05)>"));
    }
    ASSERT_TRUE(wait_for(control, 3));
    EXPECT_EQ(control.got.back(), vat_done(kConf));
}

TEST_F(RTPPlayTest, StoppingSendsTheLastPacketWithItsEndMarkerThenSilence) {
    auto m = open_recording({rec(0, 1, rtp(26, 1, 0, 0xC, 40)), rec(40, 1, rtp(26, 2, 3600, 0xC, 40)),
                             rec(80, 1, rtp(26, 3, 7200, 0xC, 40)), rec(120, 1, rtp(26, 4, 10800, 0xC, 40))});
    play(*m, 1, 1.0f);
    unsigned ts;
    m->read_next_sync_unit(&ts, 1.0f, 0);  // read ahead, as the scheduler does
    ASSERT_EQ(m->media_change_state(MEDIA_STOPPED, 0, 0), MRC_OK);
    ASSERT_TRUE(wait_for(data, 2));
    EXPECT_EQ(static_cast<uint8_t>(data.got[1][1]) & 0x80, 0x80);  // video: end marker
    EXPECT_EQ(get16(data.got[1], 2), 1);
    // Still stopped: the source stays silent until playback starts again.
    m->read_next_sync_unit(&ts, 1.0f, 0);
    m->send_pending_sync_unit();
    settle();
    EXPECT_EQ(data.got.size(), 2u);
    // A second stop finds every source stopped and forgets them.
    m->stop_playing();
    EXPECT_TRUE(m->get_sources().empty());
    m->media_change_state(MEDIA_PLAYING, 0, 0);
    m->goto_start();
    play(*m, 1, 1.0f);
    ASSERT_TRUE(wait_for(data, 3));
    EXPECT_EQ(get16(data.got[2], 2), 2);  // a new source starts at the last number sent
}

TEST_F(RTPPlayTest, UnknownPayloadTypesAreSentUnchangedAndReportedOncePerSource) {
    std::vector<Record> r;
    for (int i = 0; i < 5; ++i) {
        r.push_back(rec(40 * i, 1, rtp(96, static_cast<uint16_t>(i), 90000 + 3600 * i, 0xD, 30)));
        r.push_back(rec(40 * i + 1, 1, rtp(111, static_cast<uint16_t>(i), 960 * i, 0xE, 30)));
    }
    auto m = open_recording(r);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    play(*m, 10, 2.0f);
    m->goto_ts(1);
    play(*m, 2, 2.0f);
    m->goto_start();
    play(*m, 1, 2.0f);
    // A new playback of the same medium does not repeat them.
    m->media_change_state(MEDIA_STOPPED, 0, 0);
    m->media_change_state(MEDIA_PLAYING, 0, 0);
    m->goto_start();
    play(*m, 1, 2.0f);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err,
              "RTPMedia::set_rtp_first_marker() unknown payload type 96\n"
              "RTPMedia::set_rtp_last_marker() unknown payload type 111\n"
              "RTPMedia::set_rtp_first_marker() unknown payload type 111\n");
    ASSERT_TRUE(wait_for(data, 13));
    EXPECT_EQ(data.got[0].substr(12), rtp(96, 0, 0, 0, 30).substr(12));
    EXPECT_EQ(static_cast<uint8_t>(data.got[0][1]), 96);  // no marker
    EXPECT_EQ(get32(data.got[2], 4), (90000u + 3600) / 2);
}

TEST_F(RTPPlayTest, RtpVersionOneIsResequencedPerSourceAndKeepsItsVersion) {
    auto m = open_recording({rec(0, 1, rtpv1(50, 0, {v1_ssrc(0x11)})), rec(10, 1, rtpv1(9, 0, {v1_ssrc(0x22)})),
                             rec(20, 1, rtpv1(51, 20, {v1_ssrc(0x11)})), rec(30, 1, rtpv1(52, 40))});
    play(*m, 4, 1.0f);
    ASSERT_TRUE(wait_for(data, 4));
    for (const auto& p : data.got) EXPECT_EQ(static_cast<uint8_t>(p[0]), 0x40 | ((kConf >> 8) << 2 | 1));
    EXPECT_EQ(get16(data.got[0], 2), 0);
    EXPECT_EQ(get16(data.got[1], 2), 0);  // the second source starts at the last number sent
    EXPECT_EQ(get16(data.got[2], 2), 1);
    EXPECT_EQ(get16(data.got[3], 2), 2);  // no id: counted with the last source
}

TEST_F(RTPPlayTest, BadRecordsArePassedOverWithAMessage) {
    auto m = open_recording({rec(0, 1, rtp(0, 1, 0, 1).substr(0, 11)), rec(10, 1, std::string("\xC0\x01", 2)),
                             rec(20, 3, "xyz"), rec(30, 1, "\x40\x01"), rec(40, 1, std::string("\x00\x00\x00", 3)),
                             rec(50, 0, std::string("\x00\x01", 2)), rec(60, 1, rtp(0, 2, 160, 1))});
    unsigned ts;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(m->read_next_sync_unit(&ts, 1.0f, i == 0), MRC_OK) << i;
        EXPECT_EQ(m->queued(), 0u) << i;
    }
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("RTPMedia::read_next_sync_unit(): invalid channel (3)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("RTPMedia::read_next_sync_unit(): Unknown RTP version 49152.\n"), std::string::npos);
    EXPECT_NE(err.find("RTPMedia::read_next_sync_unit(): malformed record skipped (truncated RTP header, 11 bytes)"), std::string::npos);
    EXPECT_EQ(m->read_next_sync_unit(&ts, 1.0f, 0), MRC_END_OF_FILE);
    EXPECT_EQ(m->queued(), 1u);
}

TEST_F(RTPPlayTest, RecordsOutOfOrderOrCutShortPlayToTheEnd) {
    std::vector<Record> r;
    for (int i = 0; i < 50; ++i)
        r.push_back(rec(static_cast<uint32_t>((i * 37) % 50) * 10, 1, rtp(0, static_cast<uint16_t>(i), 0, 1, 100)));
    write_recording(prefix(), r);
    // Cut both files short in the middle of a record and of a payload.
    std::filesystem::resize_file(prefix() + ".idx", 20 + 12 * 30 + 5);
    std::filesystem::resize_file(prefix() + ".rec", 20 + 112 * 25 + 50);
    TestRTPMedia m(prefix(), 1, e.group, e.port, kConf, 0, 1);
    ASSERT_EQ(m.get_media_state(), MEDIA_STOPPED) << m.get_error_msg();
    m.media_change_state(MEDIA_PLAYING, 0, 0);
    unsigned ts;
    int sent = 0;
    media_rcs rc = MRC_OK;
    for (int guard = 0; guard < 1000 && rc == MRC_OK; ++guard) {
        rc = m.read_next_sync_unit(&ts, 1.0f, guard == 0);
        if (rc == MRC_OK && m.send_pending_sync_unit() == MRC_OK) ++sent;
    }
    EXPECT_EQ(rc, MRC_END_OF_FILE);
    EXPECT_GE(sent, 20);
    EXPECT_LE(sent, 30);
    EXPECT_EQ(m.read_next_sync_unit(&ts, 1.0f, 0), MRC_END_OF_FILE);
}

TEST_F(RTPPlayTest, TheLastVideoPacketBeforeTheEndMarkCarriesTheMarker) {
    auto m = open_recording({rec(0, 1, rtp(26, 1, 0, 0xF, 40)), rec(40, 1, rtp(0, 9, 0, 0xA)),
                             rec(80, 1, rtp(26, 2, 7200, 0xF, 40)), rec(2000, KIV_CH_TIME, "")});
    play(*m, 3, 1.0f, false);
    ASSERT_TRUE(wait_for(data, 3));
    EXPECT_EQ(static_cast<uint8_t>(data.got[0][1]), 26);
    EXPECT_EQ(static_cast<uint8_t>(data.got[1][1]), 0);
    EXPECT_EQ(static_cast<uint8_t>(data.got[2][1]), 0x80 | 26);
}

TEST_F(RTPPlayTest, ARecordWhosePayloadCannotBeReadIsPassedOver) {
    write_recording(prefix(), {rec(0, 1, rtp(0, 1, 0, 1)), rec(20, 1, rtp(0, 2, 160, 1)), rec(40, 1, rtp(0, 3, 320, 1))});
    {
        // Point the second record's payload into the magic line.
        std::FILE* f = std::fopen((prefix() + ".idx").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 20 + 12 + 4, SEEK_SET);
        const unsigned char offset[4] = {0, 0, 0, 4};
        std::fwrite(offset, 1, 4, f);
        std::fclose(f);
    }
    TestRTPMedia m(prefix(), 1, e.group, e.port, kConf, 0, 1);
    ASSERT_EQ(m.get_media_state(), MEDIA_STOPPED) << m.get_error_msg();
    m.media_change_state(MEDIA_PLAYING, 0, 0);
    testing::internal::CaptureStderr();
    unsigned ts;
    std::vector<media_rcs> rcs;
    for (int i = 0; i < 4; ++i) {
        rcs.push_back(m.read_next_sync_unit(&ts, 1.0f, i == 0));
        m.send_pending_sync_unit();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rcs, (std::vector<media_rcs>{MRC_OK, MRC_OK, MRC_END_OF_FILE, MRC_END_OF_FILE}));
    EXPECT_NE(err.find("malformed record skipped (unreadable payload"), std::string::npos) << err;
    ASSERT_TRUE(wait_for(data, 2));
    EXPECT_EQ(get16(data.got[0], 2), 0);
    EXPECT_EQ(get32(data.got[1], 4), 320u);  // the third record, delivered with the end
}

TEST_F(RTPPlayTest, PayloadTypeClockTableAndMarkerClasses) {
    const std::pair<int, float> clocks[] = {{0, 0.125f},  {3, 0.125f},  {5, 0.125f},       {6, 0.0625f},
                                            {7, 0.022675736f}, {23, 1.0f}, {24, 1.0f}, {25, 0.011111f},
                                            {26, 0.011111f}, {31, 0.011111f}};
    for (auto [pt, clock] : clocks) {
        EXPECT_FLOAT_EQ(RTPMedia::get_rtp_clock(pt), clock) << pt;
        EXPECT_FLOAT_EQ(RTPMedia::rtp_clock_of(pt), clock) << pt;
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FLOAT_EQ(RTPMedia::get_rtp_clock(96), 1.0f);
    EXPECT_FLOAT_EQ(RTPMedia::get_rtp_clock(8), 1.0f);
    const std::string clock_err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(clock_err,
              "RTPMedia::get_rtp_clock() unknown payload type 96\n"
              "RTPMedia::get_rtp_clock() unknown payload type 8\n");
    EXPECT_EQ(RTPMedia::rtp_clock_of(96), 0.0f);

    TestRTPMedia m(prefix(), 0, e.group, e.port, kConf, 0, 1);
    const struct {
        int pt;
        bool first_sets;
        bool last_sets;
    } classes[] = {{0, true, false},  {7, true, false},  {23, true, false}, {24, false, true},
                   {28, false, true}, {31, false, true}, {8, false, false}, {96, false, false}};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (const auto& c : classes) {
        std::string p = rtp(c.pt, 1, 2, 100 + c.pt);  // one source each: messages come once per source
        m.set_rtp_first_marker(p.data());
        EXPECT_EQ((static_cast<uint8_t>(p[1]) & 0x80) != 0, c.first_sets) << c.pt;
        EXPECT_EQ(static_cast<uint8_t>(p[1]) & 0x7F, c.pt);
        p = rtp(c.pt, 1, 2, 100 + c.pt);
        m.set_rtp_last_marker(p.data());
        EXPECT_EQ((static_cast<uint8_t>(p[1]) & 0x80) != 0, c.last_sets) << c.pt;
    }
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(out.find("RTPMedia::set_rtp_first_marker() unknown payload type 8\n"), std::string::npos);
    EXPECT_NE(out.find("RTPMedia::set_rtp_last_marker() unknown payload type 96\n"), std::string::npos);
}

}  // namespace

// Time stamps that follow the send time. The monotonic clock is driven by
// hand: each unit goes out exactly at its due time, as the session's pacing
// sends it, and the clock moves on between transport operations.
namespace {

uint64_t stamp_clock_now = 0;
uint64_t stamp_clock() { return stamp_clock_now; }

struct StampedPlay {
    TestRTPMedia& m;
    std::vector<uint64_t> send_times;  // one per packet sent, in order

    // Plays `n` units of one run at `speed`, each at its due time counted
    // from the clock as it stands.
    void run(int n, float speed) {
        const uint64_t start = stamp_clock_now;
        unsigned first_ts = 0;
        for (int i = 0; i < n; ++i) {
            unsigned t = 0;
            media_rcs rc = m.read_next_sync_unit(&t, speed, i == 0);
            ASSERT_TRUE(rc == MRC_OK || rc == MRC_END_OF_FILE) << rc;
            if (i == 0) first_ts = t;
            stamp_clock_now = start + static_cast<uint64_t>((t - first_ts) / speed);
            size_t before = m.queued();
            m.send_pending_sync_unit();
            for (size_t k = 0; k < before; ++k) send_times.push_back(stamp_clock_now);
        }
    }
    // Lets `pause_ms` pass before the next operation (every unit read has
    // been sent, so nothing is read ahead).
    void halt(uint64_t pause_ms) { stamp_clock_now += pause_ms; }
};

}  // namespace

TEST_F(RTPPlayTest, TimeStampsFollowTheSendTimeAcrossEveryTransportOperation) {
    // Source A: PCMU (8000 Hz), one packet every 20 ms. Source B: JPEG video
    // (90000 Hz), a frame of two packets every 80 ms. Recorded stamps start
    // far from zero and are not what the send times give.
    std::vector<Record> r;
    for (int i = 0; i < 60; ++i) {
        r.push_back(rec(20 * i, 1, rtp(0, static_cast<uint16_t>(100 + i), 500000 + 160 * i, 0xA)));
        if (i % 4 == 2) {
            for (int k = 0; k < 2; ++k)
                r.push_back(rec(20 * i + 10, 1, rtp(26, static_cast<uint16_t>(9000 + i + k), 7000000 + 450 * i, 0xB, 40)));
        }
    }
    const struct {
        const char* name;
        std::function<void(TestRTPMedia&, StampedPlay&)> operation;
        float speed_after;
    } cases[] = {
        {"stop and resume after a pause",
         [](TestRTPMedia& m, StampedPlay& p) {
             p.halt(0);
             m.media_change_state(MEDIA_STOPPED, 0, 0);
             stamp_clock_now += 3217;
             m.media_change_state(MEDIA_PLAYING, 0, 0);
         },
         1.0f},
        {"jump forward", [](TestRTPMedia& m, StampedPlay& p) { p.halt(7); ASSERT_EQ(m.goto_ts(700), MRC_OK); }, 1.0f},
        {"jump backward", [](TestRTPMedia& m, StampedPlay& p) { p.halt(3); ASSERT_EQ(m.goto_ts(40), MRC_OK); }, 1.0f},
        {"speed 2", [](TestRTPMedia&, StampedPlay& p) { p.halt(11); }, 2.0f},
        {"speed 0.5", [](TestRTPMedia&, StampedPlay& p) { p.halt(11); }, 0.5f},
        {"loop round",
         [](TestRTPMedia& m, StampedPlay& p) {
             p.halt(0);
             m.media_change_state(MEDIA_STOPPED, 0, 0);
             stamp_clock_now += 500;
             m.media_change_state(MEDIA_PLAYING, 0, 0);
             ASSERT_EQ(m.goto_start(), MRC_OK);
         },
         1.0f},
    };
    loop::Clock::set(stamp_clock);
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        Endpoint own = endpoint(++index);
        ASSERT_TRUE(capture.listen(own));
        std::string name = "t" + std::to_string(index);
        write_recording(prefix(name), r);
        TestRTPMedia m(prefix(name), 1, own.group, own.port, kConf, 0, 1);
        ASSERT_EQ(m.media_change_state(MEDIA_PLAYING, 0, 0), MRC_OK);
        EXPECT_FALSE(m.keeps_recorded_time_stamps());
        stamp_clock_now = 5000000;
        StampedPlay play{m, {}};
        play.run(20, 1.0f);
        c.operation(m, play);
        play.run(20, c.speed_after);
        ASSERT_TRUE(pump_until([&] { return capture.got.size() >= play.send_times.size(); }, 3000));
        ASSERT_EQ(capture.got.size(), play.send_times.size());

        // Per source: sequence numbers rise by one, and the stamps are the
        // first stamp plus the send time since the first packet in ticks.
        std::map<uint32_t, std::vector<size_t>> by_source;
        for (size_t k = 0; k < capture.got.size(); ++k) by_source[get32(capture.got[k], 8)].push_back(k);
        ASSERT_EQ(by_source.size(), 2u);
        for (const auto& [ssrc, packets] : by_source) {
            const uint64_t ticks_per_ms = ssrc == 0xA ? 8 : 90;
            const std::string& first = capture.got[packets.front()];
            EXPECT_EQ(get32(first, 4), ssrc == 0xA ? 500000u : 7000000u + 450 * 2);
            for (size_t j = 0; j < packets.size(); ++j) {
                const std::string& p = capture.got[packets[j]];
                EXPECT_EQ(static_cast<uint16_t>(get16(p, 2) - get16(first, 2)), j) << ssrc << " " << j;
                const uint64_t since = play.send_times[packets[j]] - play.send_times[packets.front()];
                EXPECT_EQ(get32(p, 4) - get32(first, 4), static_cast<uint32_t>(since * ticks_per_ms))
                    << std::hex << ssrc << std::dec << " packet " << j;
            }
        }
        // The packets of one video frame (sent together) share one stamp.
        const auto& video = by_source[0xB];
        int frames = 0;
        for (size_t j = 0; j + 1 < video.size(); ++j) {
            if (play.send_times[video[j]] != play.send_times[video[j + 1]]) continue;
            ++frames;
            EXPECT_EQ(get32(capture.got[video[j]], 4), get32(capture.got[video[j + 1]], 4)) << j;
        }
        EXPECT_GE(frames, 4);
    }
    loop::Clock::set(nullptr);
}

// A jump made in the very millisecond the last unit went out: the first
// packet of the new run still carries a later stamp than the last one of
// the run before (a receiver takes packets of one stamp for one frame).
TEST_F(RTPPlayTest, ARunBegunInTheMillisecondOfTheLastUnitStampsItsFirstPacketLater) {
    std::vector<Record> r;
    for (int i = 0; i < 20; ++i)
        r.push_back(rec(20 * i, 1, rtp(0, static_cast<uint16_t>(100 + i), 500000 + 160 * i, 0xA)));
    loop::Clock::set(stamp_clock);
    Capture capture;
    Endpoint own = endpoint(20);
    ASSERT_TRUE(capture.listen(own));
    write_recording(prefix("same_ms"), r);
    TestRTPMedia m(prefix("same_ms"), 1, own.group, own.port, kConf, 0, 1);
    ASSERT_EQ(m.media_change_state(MEDIA_PLAYING, 0, 0), MRC_OK);
    stamp_clock_now = 7000000;
    StampedPlay play{m, {}};
    play.run(8, 1.0f);
    ASSERT_EQ(m.goto_ts(40), MRC_OK);  // the clock stands at the last unit's time
    play.run(8, 1.0f);
    ASSERT_TRUE(pump_until([&] { return capture.got.size() >= 16; }, 3000));
    ASSERT_EQ(capture.got.size(), 16u);
    for (size_t k = 1; k < capture.got.size(); ++k)
        EXPECT_EQ(static_cast<uint16_t>(get16(capture.got[k], 2) - get16(capture.got[k - 1], 2)), 1) << k;
    // Within each run the stamps follow the send time; the second run
    // begins one millisecond (8 ticks) after the last packet of the first.
    for (size_t k = 1; k < capture.got.size(); ++k)
        EXPECT_EQ(get32(capture.got[k], 4) - get32(capture.got[k - 1], 4), k == 8 ? 8u : 160u) << k;
    loop::Clock::set(nullptr);
}

TEST_F(RTPPlayTest, TimeStampsAreKeptAsRecordedOnRequestAndForUnknownClocks) {
    // Two runs with a pause between: kept stamps do not show the pause.
    auto records = std::vector<Record>{rec(0, 1, rtp(0, 1, 800, 0xA)), rec(20, 1, rtp(0, 2, 960, 0xA)),
                                       rec(40, 1, rtp(0, 3, 1120, 0xA)), rec(60, 1, rtp(0, 4, 1280, 0xA))};
    const struct {
        const char* name;
        const char* option;  // session(keep_rtp_ts), or unset
        int payload_type;
        uint32_t configured_hz;  // clock given to a dynamic type
        std::vector<uint32_t> stamps;
    } cases[] = {
        {"default", nullptr, 0, 0, {800, 960, 800 + 8 * 1020, 800 + 8 * 1040}},
        {"kept on request", "1", 0, 0, {800, 960, 1120, 1280}},
        {"option off", "0", 0, 0, {800, 960, 800 + 8 * 1020, 800 + 8 * 1040}},
        {"dynamic type without a clock", nullptr, 96, 0, {800, 960, 1120, 1280}},
        {"dynamic type with a configured clock", nullptr, 96, 16000, {800, 1120, 800 + 16 * 1020, 800 + 16 * 1040}},
    };
    loop::Clock::set(stamp_clock);
    int index = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.option != nullptr)
            feedback().keep_rtp_ts = std::string(c.option) == "1";
        else
            feedback().keep_rtp_ts = false;
        std::vector<Record> rs;
        for (const Record& x : records) {
            Record y = x;
            y.data[1] = static_cast<char>(c.payload_type);
            rs.push_back(y);
        }
        Capture capture;
        Endpoint own = endpoint(++index);
        ASSERT_TRUE(capture.listen(own));
        std::string name = "k" + std::to_string(index);
        write_recording(prefix(name), rs);
        TestRTPMedia m(prefix(name), 1, own.group, own.port, kConf, 0, 1);
        m.set_payload_clock(c.payload_type, c.configured_hz);
        ASSERT_EQ(m.media_change_state(MEDIA_PLAYING, 0, 0), MRC_OK);
        stamp_clock_now = 7000;
        StampedPlay play{m, {}};
        play.run(2, 1.0f);
        play.halt(1000);  // the clock stands at 8020 after the pause
        m.media_change_state(MEDIA_STOPPED, 0, 0);
        m.media_change_state(MEDIA_PLAYING, 0, 0);
        play.run(2, 1.0f);
        ASSERT_TRUE(pump_until([&] { return capture.got.size() >= 4; }, 3000));
        std::vector<uint32_t> got;
        for (const auto& p : capture.got) got.push_back(get32(p, 4));
        EXPECT_EQ(got, c.stamps);
    }
    feedback().keep_rtp_ts = false;
    loop::Clock::set(nullptr);
}

// RTCP of the medium's own while playing: a sender report and SDES with the
// recorded names after a source's first packet, again after 5 s, and with a
// BYE at the stop; recorded RTCP itself is not sent.
namespace {

// The RTCP packets of a compound: (type, bytes of the packet).
std::vector<std::pair<int, std::string>> rtcp_packets(const std::string& compound) {
    std::vector<std::pair<int, std::string>> out;
    size_t at = 0;
    while (at + 4 <= compound.size()) {
        size_t size = (static_cast<size_t>(get16(compound, at + 2)) + 1) * 4;
        EXPECT_EQ(static_cast<uint8_t>(compound[at]) >> 6, 2);
        if (at + size > compound.size()) {
            ADD_FAILURE() << "RTCP packet beyond the compound";
            break;
        }
        out.emplace_back(static_cast<uint8_t>(compound[at + 1]), compound.substr(at, size));
        at += size;
    }
    EXPECT_EQ(at, compound.size());
    return out;
}

// The items of the first chunk of an SDES packet: type -> text.
std::map<int, std::string> sdes_items(const std::string& sdes) {
    std::map<int, std::string> items;
    size_t i = 8;
    while (i + 2 <= sdes.size() && sdes[i] != 0) {
        size_t n = static_cast<uint8_t>(sdes[i + 1]);
        items[static_cast<uint8_t>(sdes[i])] = sdes.substr(i + 2, n);
        i += 2 + n;
    }
    return items;
}

std::string recorded_rtcp(uint32_t ssrc, const std::string& cname, const std::string& name) {
    std::string sr;
    sr += static_cast<char>(0x80);
    sr += static_cast<char>(200);
    sr += be16(6) + be32(ssrc) + be32(1) + be32(2) + be32(3) + be32(4) + be32(5);
    std::string items;
    items += '\x01';
    items += static_cast<char>(cname.size());
    items += cname;
    items += '\x02';
    items += static_cast<char>(name.size());
    items += name;
    items += '\0';
    while ((items.size() + 8) % 4 != 0) items += '\0';
    std::string sdes;
    sdes += static_cast<char>(0x81);
    sdes += static_cast<char>(202);
    sdes += be16(static_cast<uint16_t>((items.size() + 8) / 4 - 1)) + be32(0x12345678) + items;
    return sr + sdes;
}

}  // namespace

TEST_F(RTPPlayTest, PlaybackSendsItsOwnSenderReportsNamesAndGoodbye) {
    std::vector<Record> r{rec(0, KIV_CH_SESSION, recorded_rtcp(0xA, "alice@example.org", "Alice"))};
    for (int i = 0; i < 10; ++i) r.push_back(rec(20 * i + 1, KIV_CH_DATA, rtp(0, static_cast<uint16_t>(i), 40000 + 160 * i, 0xA)));
    auto m = open_recording(r);
    loop::Clock::set(stamp_clock);
    stamp_clock_now = 900000;
    StampedPlay play{*m, {}};
    play.run(5, 1.0f);  // the RTCP record, then four packets from 900001 on
    ASSERT_TRUE(wait_for(data, 4));
    ASSERT_TRUE(pump_until([&] { return control.got.size() >= 1; }, 3000));
    settle();
    ASSERT_EQ(control.got.size(), 1u);  // the recorded compound is not among them

    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const uint32_t ntp_now = static_cast<uint32_t>(wall.tv_sec + 2208988800LL);
    const auto check_report = [&](const std::string& compound, uint32_t packets, uint32_t rtp_time, bool bye) {
        auto parts = rtcp_packets(compound);
        ASSERT_EQ(parts.size(), bye ? 3u : 2u);
        const std::string& sr = parts[0].second;
        EXPECT_EQ(parts[0].first, 200);
        ASSERT_EQ(sr.size(), 28u);
        EXPECT_EQ(get32(sr, 4), 0xAu);
        EXPECT_LE(std::abs(static_cast<long long>(get32(sr, 8)) - ntp_now), 60);  // NTP seconds: now
        EXPECT_EQ(get32(sr, 16), rtp_time);
        EXPECT_EQ(get32(sr, 20), packets);
        EXPECT_EQ(get32(sr, 24), packets * 160);
        EXPECT_EQ(parts[1].first, 202);
        EXPECT_EQ(get32(parts[1].second, 4), 0xAu);
        EXPECT_EQ(sdes_items(parts[1].second), (std::map<int, std::string>{{1, "alice@example.org"}, {2, "Alice"}}));
        if (bye) {
            EXPECT_EQ(parts[2].first, 203);
            EXPECT_EQ(parts[2].second, std::string("\x81\xCB\x00\x01", 4) + be32(0xA));
        }
    };
    // The first report: right after the first packet, on its stamp.
    check_report(control.got[0], 1, 40000, false);

    // The next one 5 s later, on the stamps that went on meanwhile.
    stamp_clock_now = 900001 + 4999;
    m->media_timeout();
    stamp_clock_now = 900001 + 5000;
    m->media_timeout();
    ASSERT_TRUE(pump_until([&] { return control.got.size() >= 2; }, 3000));
    settle();
    ASSERT_EQ(control.got.size(), 2u);
    check_report(control.got[1], 4, 40000 + 8 * 5000, false);

    // A jump stops and plays again at once: the source carries on, without
    // a goodbye.
    stamp_clock_now = 900001 + 5500;
    m->media_change_state(MEDIA_STOPPED, 0, 0);
    m->media_change_state(MEDIA_PLAYING, 0, 0);
    ASSERT_EQ(m->goto_ts(61), MRC_OK);
    play.run(1, 1.0f);  // the fourth packet again, a fifth sent
    ASSERT_TRUE(pump_until([&] { return control.got.size() >= 3; }, 3000));
    settle();
    ASSERT_EQ(control.got.size(), 3u);
    check_report(control.got[2], 5, 40000 + 8 * 5500, false);

    // The stop: a report with the goodbye, once the loop is back.
    stamp_clock_now = 900001 + 6000;
    m->media_change_state(MEDIA_STOPPED, 0, 0);
    ASSERT_TRUE(pump_until([&] { return control.got.size() >= 4; }, 3000));
    check_report(control.got[3], 5, 40000 + 8 * 6000, true);
    settle();
    EXPECT_EQ(control.got.size(), 4u);
    loop::Clock::set(nullptr);
}

TEST_F(RTPPlayTest, ASourceWithoutRecordedNamesGetsACnameOfItsOwn) {
    auto m = open_recording({rec(0, KIV_CH_DATA, rtp(26, 1, 90000, 0xBEEF, 50)), rec(40, KIV_CH_DATA, rtp(26, 2, 93600, 0xBEEF, 50))});
    play(*m, 1, 1.0f);
    ASSERT_TRUE(pump_until([&] { return control.got.size() >= 1; }, 3000));
    auto parts = rtcp_packets(control.got[0]);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(get32(parts[0].second, 24), 50u);
    EXPECT_EQ(sdes_items(parts[1].second), (std::map<int, std::string>{{1, "kiv-0000beef"}}));
}
