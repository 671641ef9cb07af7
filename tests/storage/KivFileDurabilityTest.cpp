// Time-bounded writing: packets leave the reorder queue once they have
// waited its window (on the file's clock, set by the test), the timed
// flush hands them to the kernel, and failed writes say why.
#include <sys/resource.h>

#include <csignal>
#include <cstring>

#include "tests/storage/StorageTestSupport.h"

using namespace storage_test;

namespace {

class KivFileDurabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        f.set_clock([this] { return now; });
        ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    }
    // What the files hold now, read without KivFile.
    std::vector<uint32_t> on_disk() const { return stamps(records_of(slurp(prefix + ".idx"))); }
    void put_at(uint32_t t, uint32_t ts, uint16_t seq = 0) {
        now = t;
        ASSERT_EQ(put(f, hdr(ts, KIV_CH_DATA, 0, 40, seq), ts), KIV_OK);
    }

    TempDir dir;
    std::string prefix = dir / "dur";
    uint32_t now = 1000;
    KivFile f{100};
};

TEST_F(KivFileDurabilityTest, PacketsLeaveTheQueueOnceTheyWaitedTheWindowInOrder) {
    const uint32_t w = KivFile::kReorderWindowMs;
    put_at(1000, 30);
    put_at(1000, 10);
    put_at(1000, 20);
    put_at(1000 + w / 2, 40);
    put_at(1000 + w / 2, 35);

    now = 1000 + w - 1;
    ASSERT_EQ(f.release_due(), KIV_OK);
    EXPECT_EQ(on_disk(), std::vector<uint32_t>{});
    EXPECT_EQ(f.queued(), 5u);

    now = 1000 + w;
    ASSERT_EQ(f.release_due(), KIV_OK);
    EXPECT_EQ(on_disk(), (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(f.queued(), 2u);

    now = 1000 + w + w / 2;
    ASSERT_EQ(f.release_due(), KIV_OK);
    EXPECT_EQ(on_disk(), (std::vector<uint32_t>{10, 20, 30, 35, 40}));
    EXPECT_EQ(f.queued(), 0u);
    // Byte-exact: every record points at its own payload.
    std::string data = slurp(prefix + ".rec");
    for (const Kiv_Index& r : records_of(slurp(prefix + ".idx")))
        EXPECT_EQ(data.substr(r.offset, r.len), payload(r.ts, 40));
}

TEST_F(KivFileDurabilityTest, AWaitingPacketTakesAlongWhatIsOrderedBeforeItButNothingAfter) {
    // Cases: {arrival, ts} of the packets, the release time, what is then
    // on the disk and how many stay queued.
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> packets;
        uint32_t release_at;
        std::vector<uint32_t> stored;
        size_t queued;
    };
    const uint32_t w = KivFile::kReorderWindowMs;
    const Case cases[] = {
        // A late packet with an earlier time stamp goes out with the one
        // that waited, ahead of it.
        {{{0, 100}, {w - 10, 50}, {w - 10, 200}}, w, {50, 100}, 1},
        // Nothing waited long enough.
        {{{0, 100}, {10, 50}}, w - 1, {}, 2},
        // A packet stamped far ahead that waited its window takes along
        // everything ordered before it, the young packet too.
        {{{0, 900000}, {0, 5}, {w, 6}}, w, {5, 6, 900000}, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n));
        KivFile g(100);
        uint32_t t = 0;
        g.set_clock([&t] { return t; });
        std::string p = dir / ("case" + std::to_string(n++));
        ASSERT_EQ(g.open(p, 0), KIV_READ_WRITE);
        for (auto [arrival, ts] : c.packets) {
            t = arrival;
            ASSERT_EQ(put(g, hdr(ts, KIV_CH_DATA, 0, 8), ts), KIV_OK);
        }
        t = c.release_at;
        ASSERT_EQ(g.release_due(), KIV_OK);
        EXPECT_EQ(stamps(records_of(slurp(p + ".idx"))), c.stored);
        EXPECT_EQ(g.queued(), c.queued);
    }
}

TEST_F(KivFileDurabilityTest, TheQueueDepthStillBoundsTheQueueWhateverTheClock) {
    for (uint32_t i = 0; i < 150; ++i) put_at(1000, i);
    EXPECT_EQ(f.queued(), 100u);
    ASSERT_EQ(f.flush_pq(), KIV_OK);
    EXPECT_EQ(on_disk().size(), 150u);
}

TEST_F(KivFileDurabilityTest, StoredBytesCountQueuedAndBufferedRecords) {
    for (uint32_t i = 0; i < 30; ++i) put_at(1000, i);
    const uint64_t counted = f.stored_bytes();
    ASSERT_EQ(f.sync(), KIV_OK);
    EXPECT_EQ(counted, slurp(prefix + ".idx").size() + slurp(prefix + ".rec").size());
    EXPECT_EQ(counted, 2u * 20 + 30u * (12 + 40));
}

// The process file size limit makes writes past it fail (EFBIG): the
// failure is reported with its reason, and the files stay whole.
TEST_F(KivFileDurabilityTest, AFailedTimedFlushReportsItsReasonAndKeepsWholeRecords) {
    for (uint32_t i = 0; i < 10; ++i) put_at(1000, i);
    now = 2000;
    ASSERT_EQ(f.release_due(), KIV_OK);
    EXPECT_EQ(f.write_error(), "");
    const size_t data_size = slurp(prefix + ".rec").size();

    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit r = old;
    r.rlim_cur = data_size + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
    for (uint32_t i = 10; i < 20; ++i) put_at(2000, i);
    now = 3000;
    int rc = f.release_due();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(rc, KIV_REC_WRITE);
    EXPECT_EQ(f.write_error(), std::strerror(EFBIG));
    EXPECT_EQ(f.write_error_file(), prefix + ".rec");
    EXPECT_EQ(on_disk().size(), 10u);
    // With room again the recording goes on behind the last whole record.
    put_at(3000, 50);
    ASSERT_EQ(f.close(), KIV_OK);
    EXPECT_EQ(on_disk(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 50}));
}

}  // namespace
