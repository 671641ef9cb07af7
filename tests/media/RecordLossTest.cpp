// An account of losses while recording: datagrams dropped as malformed and
// datagrams the kernel dropped because the receive buffer was full are
// counted per medium, reported to the window and the log, and a medium
// closes its recording cleanly when its files cannot be written.
#include <sys/resource.h>

#include <csignal>
#include <cstring>

#include "tests/media/MediaTestSupport.h"

using namespace media_test;

using testing_support::pump_until;

namespace {

constexpr uint16_t kConf = 0x4242;

class RecordLossTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        KIV_REQUIRE_PRIVATE_NETNS();
    }
    std::unique_ptr<TestRTPMedia> make(int index) {
        Endpoint e = endpoint(index);
        auto m = std::make_unique<TestRTPMedia>(prefix("loss"), 0, e.group, e.port, kConf, 0, 1);
        EXPECT_EQ(m->get_media_state(), MEDIA_STOPPED) << m->get_error_msg();
        return m;
    }
    void record(TestRTPMedia& m) {
        start_clock(0);
        ASSERT_EQ(m.media_change_state(MEDIA_RECORDING, 0, 1), MRC_OK);
        m.record_now();
    }
};

TEST_F(RecordLossTest, MalformedAndKernelDropsAreCountedReportedAndShown) {
    auto m = make(5);
    record(*m);
    // Malformed: an empty datagram, a cut RTP header, a CSRC count beyond
    // the datagram.
    m->data(std::string());
    m->data(std::string("\x80\x00\x00", 3));
    std::string csrc = rtp(0, 1, 0, 0x10203040, 0);
    csrc[0] = static_cast<char>(0x8f);
    m->data(csrc);
    EXPECT_EQ(m->get_losses().malformed, 3u);

    // A burst larger than the receive buffer while the loop does not read.
    Endpoint e = endpoint(5);
    MCSocket tx;
    ASSERT_EQ(tx.open(e.group, e.port, 0), 1);
    const int burst = 12000;
    for (int i = 0; i < burst; ++i) {
        std::string p = rtp(0, static_cast<uint16_t>(i), 160u * i, 0x0a0b0c0d, 1388);
        ASSERT_EQ(tx.mcs_send(p.data(), static_cast<int>(p.size())), 1400);
    }
    // Read what the buffer kept; the next datagram brings the kernel's count.
    pump_until([&] { return false; }, 300);
    std::string last = rtp(0, static_cast<uint16_t>(burst), 160u * burst, 0x0a0b0c0d, 1388);
    ASSERT_EQ(tx.mcs_send(last.data(), static_cast<int>(last.size())), 1400);
    ASSERT_TRUE(pump_until([&] { return m->get_losses().overflow > 0; }));

    const MediaLosses l = m->get_losses();
    EXPECT_EQ(l.malformed, 3u);
    EXPECT_EQ(l.cut_short, 0u);
    m->media_timeout();  // the status report, once a second while recording
    m->media_change_state(MEDIA_STOPPED, 0, 0);
    m.reset();
    uint64_t stored = 0;
    for (const Record& r : read_recording(prefix("loss"))) stored += r.hdr.channel == KIV_CH_DATA;
    // Every datagram of the burst was either stored or counted as lost.
    EXPECT_EQ(stored + l.overflow, static_cast<uint64_t>(burst) + 1);
    // The window heard the final counts (the stop added nothing).
    ASSERT_FALSE(feedback().loss_reports.empty());
    EXPECT_EQ(feedback().loss_reports.back(), "1 3 0 " + std::to_string(l.overflow));
}

TEST_F(RecordLossTest, AWriteErrorStopsReadingKeepsWholeRecordsAndIsReportedOnce) {
    auto m = make(6);
    record(*m);
    for (int i = 0; i < 20; ++i) m->data(rtp(0, static_cast<uint16_t>(i), 160u * i, 0x01020304, 988));
    ASSERT_EQ(m->get_media_file().flush_pq(), KIV_OK);
    const auto size = std::filesystem::file_size(prefix("loss") + ".rec");

    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit r = old;
    r.rlim_cur = size + 5000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
    for (int i = 20; i < 400 && m->count(MRC_WRITE_ERROR) == 0; ++i)
        m->data(rtp(0, static_cast<uint16_t>(i), 160u * i, 0x01020304, 988));
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(m->count(MRC_WRITE_ERROR), 1);
    EXPECT_TRUE(m->has_write_failed());
    EXPECT_FALSE(m->get_data_socket().read_hdlr_active());
    EXPECT_EQ(m->get_error_msg(),
              "Cannot write the recording file " + prefix("loss") + ".rec: " + std::strerror(EFBIG));
    EXPECT_EQ(m->media_change_state(MEDIA_STOPPED, 0, 0), MRC_OK);
    EXPECT_EQ(m->get_media_state(), MEDIA_STOPPED);
    EXPECT_EQ(m->count(MRC_WRITE_ERROR), 1);
    m.reset();

    auto recs = read_recording(prefix("loss"));
    ASSERT_GE(recs.size(), 20u);
    for (size_t i = 0; i + 1 < recs.size(); ++i) {
        EXPECT_EQ(recs[i].hdr.len, 1000) << i;
        EXPECT_EQ(get16(recs[i].data, 2), i) << i;
    }
}

}  // namespace
