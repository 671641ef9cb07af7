// Clocks of dynamic payload types named by a session description: records
// of such a stream are stamped from its RTP time stamps, as the table's
// types are, instead of from their arrival times.
#include <gtest/gtest.h>

#include "tests/media/MediaTestSupport.h"

using namespace media_test;

namespace {

class DynamicClockTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        KIV_REQUIRE_PRIVATE_NETNS();
    }
    std::unique_ptr<TestRTPMedia> make(const std::string& name, int index) {
        Endpoint e = endpoint(index);
        auto m = std::make_unique<TestRTPMedia>(prefix(name), 0, e.group, e.port, 0x4242, 0, 1);
        EXPECT_EQ(m->get_media_state(), MEDIA_STOPPED) << m->get_error_msg();
        return m;
    }
    std::vector<Record> finish(std::unique_ptr<TestRTPMedia>& m, const std::string& name) {
        m->media_change_state(MEDIA_STOPPED, 0, 0);
        m.reset();
        auto r = read_recording(prefix(name));
        if (!r.empty() && r.back().hdr.channel == KIV_CH_TIME) r.pop_back();
        return r;
    }
};

TEST(DynamicClocks, SessionFileFormIsReadStrictly) {
    struct Case {
        const char* text;
        bool ok;
        std::map<int, uint32_t> hz;
    };
    const Case cases[] = {
        {"", true, {}},
        {"96/90000", true, {{96, 90000}}},
        {"96/90000 127/48000", true, {{96, 90000}, {127, 48000}}},
        {" 97/8000  ", true, {{97, 8000}}},
        {"95/90000", false, {}},
        {"128/90000", false, {}},
        {"96/0", false, {}},
        {"96/", false, {}},
        {"/90000", false, {}},
        {"96:90000", false, {}},
        {"96/90k", false, {}},
        {"96/1234567890", false, {}},
        {"0096/90000", false, {}},
        {"96/90000/VP8 97/48000/opus/2", true, {{96, 90000}, {97, 48000}}},
        {"96/90000/", false, {}},
        {"96/90000/a;b", false, {}},
        {"97/48000/opus/0", false, {}},
        {"97/48000/opus/2/1", false, {}},
    };
    for (const Case& c : cases) {
        std::map<int, uint32_t> hz = {{100, 1}};
        EXPECT_EQ(RTPMedia::parse_dynamic_clocks(c.text, &hz), c.ok) << c.text;
        const std::map<int, uint32_t> expect = c.ok ? c.hz : std::map<int, uint32_t>{{100, 1}};
        EXPECT_EQ(hz, expect) << c.text;
    }
}

// A 90 kHz video stream of ten frames a second whose packets arrive with
// up to 30 ms of jitter: with its clock known the records keep the
// stream's own spacing and no unknown type is reported; the table's
// types keep their clocks and a type not named stays on arrival time.
TEST_F(DynamicClockTest, NamedClocksTimeDynamicPayloadTypes) {
    auto m = make("dyn", 0);
    m->set_dynamic_clocks({{96, 90000}, {95, 1000}, {100, 0}});
    EXPECT_FLOAT_EQ(m->clock_of(96), 1000.0f / 90000);
    EXPECT_FLOAT_EQ(m->clock_of(0), 0.125f);
    EXPECT_EQ(m->clock_of(95), 0.0f);
    EXPECT_EQ(m->clock_of(100), 0.0f);
    EXPECT_EQ(m->clock_of(97), 0.0f);
    start_clock(0);
    ASSERT_EQ(m->media_change_state(MEDIA_RECORDING, 0, 1), MRC_OK);
    m->record_now();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const uint32_t start = fake_now;
    for (uint32_t i = 0; i < 10; ++i) {
        fake_now = start + 100 * i + (i % 2 == 1 ? 30 : 0);
        m->data(rtp(96, static_cast<uint16_t>(i), 5000 + 9000 * i, 0x11));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err.find("unknown payload type"), std::string::npos) << err;
    auto r = finish(m, "dyn");
    ASSERT_EQ(r.size(), 10u);
    for (uint32_t i = 1; i < 10; ++i) EXPECT_EQ(r[i].hdr.ts - r[0].hdr.ts, 100 * i) << i;
    session_clock().stop();
}

}  // namespace
