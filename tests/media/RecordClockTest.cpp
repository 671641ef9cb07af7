// Record times of RTP senders whose clocks run off their nominal rate, on a
// hand-driven session clock: the recording keeps the real span and order;
// a sender at its nominal rate keeps the exact stamps of its clock.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/media/MediaTestSupport.h"

using namespace media_test;

namespace {

constexpr uint16_t kConf = 0x4242;

class RecordClockTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        KIV_REQUIRE_PRIVATE_NETNS();
    }
    std::unique_ptr<TestRTPMedia> make(const std::string& name) {
        Endpoint e = endpoint(0);
        auto m = std::make_unique<TestRTPMedia>(prefix(name), 0, e.group, e.port, kConf, 0, 1);
        EXPECT_EQ(m->get_media_state(), MEDIA_STOPPED) << m->get_error_msg();
        return m;
    }
    // Records 60 s of 20 ms PCMU packets whose clock runs `skew` off
    // nominal, the i-th arriving `late(i)` ms after it was sent; returns
    // the stored data records.
    template <typename Late>
    std::vector<Record> record_minute(const std::string& name, double skew, Late late) {
        auto m = make(name);
        start_clock(0);
        EXPECT_EQ(m->media_change_state(MEDIA_RECORDING, 0, 1), MRC_OK);
        m->record_now();
        const uint32_t start = fake_now;
        for (uint32_t i = 0; i < kPackets; ++i) {
            fake_now = start + 20 * i + late(i);
            uint32_t ts = 1000 + static_cast<uint32_t>(std::llround(160.0 * i * (1.0 + skew)));
            m->data(rtp(0, static_cast<uint16_t>(i), ts, 0x5150, 160, false, static_cast<char>('a' + i % 26)));
        }
        m->media_change_state(MEDIA_STOPPED, 0, 0);
        m.reset();
        std::vector<Record> data;
        for (Record& r : read_recording(prefix(name)))
            if (r.hdr.channel == KIV_CH_DATA) data.push_back(std::move(r));
        session_clock().stop();
        return data;
    }
    static constexpr uint32_t kPackets = 3000;  // 60 s
};

TEST_F(RecordClockTest, AOnePercentFastSenderIsStoredWithItsRealSpanAndInOrder) {
    auto r = record_minute("fast", 0.01, [](uint32_t) { return 0u; });
    ASSERT_EQ(r.size(), kPackets);
    // 60 s sent; its clock says 60.6 s. The real span is kept within a few
    // ms (trusting the sender's clock alone would store 600 ms too much).
    double span = static_cast<double>(r.back().hdr.ts - r.front().hdr.ts);
    EXPECT_NEAR(span, 20.0 * (kPackets - 1), 10.0);
    for (size_t i = 1; i < r.size(); ++i) {
        ASSERT_GE(r[i].hdr.ts, r[i - 1].hdr.ts) << i;
        ASSERT_EQ(get16(r[i].data, 2), i) << "stored in sending order";
    }
}

TEST_F(RecordClockTest, ANominalPcmuStreamDelayedByTheNetworkKeepsItsExactStamps) {
    // Up to 30 ms of added delay on packets after the first: the stamps
    // stay those of the sender's clock, the bytes those sent (but the
    // replaced SSRC).
    auto r = record_minute("nominal", 0.0, [](uint32_t i) { return i % 5 == 3 ? 30u : (i % 3) * 4; });
    ASSERT_EQ(r.size(), kPackets);
    const uint32_t id = get32(r[0].data, 8);
    for (uint32_t i = 0; i < kPackets; ++i) {
        ASSERT_EQ(r[i].hdr.ts - r[0].hdr.ts, 20 * i) << i;
        std::string sent = rtp(0, static_cast<uint16_t>(i), 1000 + 160 * i, id, 160, false, static_cast<char>('a' + i % 26));
        ASSERT_EQ(r[i].data, sent) << i;
    }
}

}  // namespace
