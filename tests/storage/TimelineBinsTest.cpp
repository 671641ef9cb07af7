// The timeline's bins from an index file: a hand-written index with known
// packets, marks and gaps, windows inside it, the recording writer's own
// files, a long index across many read blocks, and broken files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/KivFile.h"
#include "storage/TimelineBins.h"
#include "tests/storage/StorageTestSupport.h"

namespace {

using storage_test::spit;
using storage_test::TempDir;

struct IndexRecord {
    uint32_t ts;
    uint8_t channel;
    uint16_t len;
    uint8_t flags;
};

// The index file's bytes: magic line, ESC, then 12-byte big-endian records
// with payload offsets as the writer lays them out.
std::string index_bytes(const std::vector<IndexRecord>& records) {
    std::string out = std::string(KivFile::kIdxMagic) + '\x1b';
    uint32_t offset = KivFile::kHeaderSize;
    auto be = [&out](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    for (const IndexRecord& r : records) {
        be(r.ts, 4);
        be(offset, 4);
        be(r.len, 2);
        be(r.channel, 1);
        be(r.flags, 1);
        offset += r.len;
    }
    return out;
}

// Two talk spurts of a medium, a control packet, and the end mark.
const std::vector<IndexRecord> kRecording = {
    {0, KIV_CH_DATA, 100, NEW_TS | NEW_SP | NEW_FMT},
    {10, KIV_CH_SESSION, 50, 0},
    {20, KIV_CH_DATA, 100, 0},
    {30, KIV_CH_DATA, 100, USER1},
    {5000, KIV_CH_DATA, 200, NEW_TS},
    {5010, KIV_CH_DATA, 200, 0},
    {9000, KIV_CH_TIME, 0, 0},
};

class TimelineBinsTest : public ::testing::Test {
protected:
    void SetUp() override { spit(index(), index_bytes(kRecording)); }
    std::string index() const { return dir_ / "talk.idx"; }
    TempDir dir_;
};

TEST_F(TimelineBinsTest, BinsTheWholeRecordingExactly) {
    TimelineBins t;
    ASSERT_EQ(t.read(index(), 0, 10000, 10, 2000), KIV_OK);
    const std::vector<uint32_t> packets = {4, 0, 0, 0, 0, 2, 0, 0, 0, 0};  // the end mark is no packet
    const std::vector<uint64_t> bytes = {350, 0, 0, 0, 0, 400, 0, 0, 0, 0};
    const std::vector<uint8_t> kinds = {NEW_TS | NEW_SP | NEW_FMT | USER1, 0, 0, 0, 0, NEW_TS, 0, 0, 0, 0};
    EXPECT_EQ(t.packets(), packets);
    EXPECT_EQ(t.bytes(), bytes);
    EXPECT_EQ(t.mark_kinds(), kinds);
    ASSERT_EQ(t.marks().size(), 3u);
    EXPECT_EQ(t.marks()[1].ts, 30u);
    EXPECT_EQ(t.marks()[1].flags, USER1);
    EXPECT_EQ(t.marks()[2].ts, 5000u);
    EXPECT_TRUE(t.marks_complete());
    ASSERT_EQ(t.gaps().size(), 2u);
    EXPECT_EQ(t.gaps()[0].start, 30u);
    EXPECT_EQ(t.gaps()[0].end, 5000u);
    EXPECT_EQ(t.gaps()[1].start, 5010u);  // silent up to the end mark
    EXPECT_EQ(t.gaps()[1].end, 9000u);
    EXPECT_EQ(t.records_read(), 7u);
}

TEST_F(TimelineBinsTest, BinsAWindowAndSeesTheGapAcrossItsStart) {
    TimelineBins t;
    // [4000, 5020] in 2 bins of 510 ms: 5000 and 5010 in the second.
    ASSERT_EQ(t.read(index(), 4000, 5020, 2, 2000), KIV_OK);
    EXPECT_EQ(t.packets(), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(t.bytes(), (std::vector<uint64_t>{0, 400}));
    ASSERT_EQ(t.gaps().size(), 2u);
    EXPECT_EQ(t.gaps()[0].start, 30u);
    EXPECT_EQ(t.gaps()[0].end, 5000u);
    EXPECT_EQ(t.gaps()[1].end, 9000u);  // the record after the window ends the gap that leaves it
    // Read from the record before the window (30) to the first after it (9000).
    EXPECT_EQ(t.records_read(), 4u);
    ASSERT_EQ(t.marks().size(), 1u);
    EXPECT_EQ(t.marks()[0].ts, 5000u);
}

TEST_F(TimelineBinsTest, TheLastRecordFallsIntoTheLastBin) {
    TimelineBins t;
    ASSERT_EQ(t.read(index(), 0, 9000, 3, 0), KIV_OK);
    EXPECT_EQ(t.packets(), (std::vector<uint32_t>{4, 2, 0}));
    EXPECT_TRUE(t.gaps().empty());  // gap_ms 0: no gaps
    EXPECT_EQ(t.bin_of(9000), 2);
    EXPECT_EQ(t.bin_of(2999), 0);
    EXPECT_EQ(t.bin_of(3000), 1);
    EXPECT_EQ(t.bin_of(20000), 2);
}

TEST_F(TimelineBinsTest, TellsTheSpanFromTheEndsOfTheFile) {
    uint32_t records = 0, first = 1, last = 0;
    ASSERT_EQ(TimelineBins::span(index(), &records, &first, &last), KIV_OK);
    EXPECT_EQ(records, 7u);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 9000u);
}

TEST_F(TimelineBinsTest, MatchesTheFilesTheRecorderWrites) {
    const std::string prefix = dir_ / "written";
    {
        KivFile f(0);
        ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
        for (const IndexRecord& r : kRecording) {
            Kiv_Hdr h;
            h.ts = r.ts;
            h.channel = r.channel;
            h.flags = r.flags;
            h.len = r.len;
            std::string payload(r.len, 'x');
            ASSERT_EQ(f.write(&h, r.len ? payload.data() : nullptr), KIV_OK);
        }
        ASSERT_EQ(f.close(), KIV_OK);
    }
    EXPECT_EQ(storage_test::slurp(prefix + ".idx"), index_bytes(kRecording));
    TimelineBins from_writer, by_hand;
    ASSERT_EQ(from_writer.read(prefix + ".idx", 0, 10000, 10, 2000), KIV_OK);
    ASSERT_EQ(by_hand.read(index(), 0, 10000, 10, 2000), KIV_OK);
    EXPECT_EQ(from_writer.packets(), by_hand.packets());
    EXPECT_EQ(from_writer.bytes(), by_hand.bytes());
}

TEST_F(TimelineBinsTest, RefusesBadWindowsAndBrokenFiles) {
    TimelineBins t;
    EXPECT_EQ(t.read(index(), 100, 100, 10, 0), KIV_ERROR);
    EXPECT_EQ(t.read(index(), 0, 100, 0, 0), KIV_ERROR);
    EXPECT_EQ(t.read(index(), 0, 100, TimelineBins::kMaxBins + 1, 0), KIV_ERROR);
    EXPECT_EQ(t.read(dir_ / "none.idx", 0, 100, 10, 0), KIV_OPEN_IDX_RO);
    spit(dir_ / "bad.idx", "<MBONE_KIV_REC 1.0>\x1b");
    EXPECT_EQ(t.read(dir_ / "bad.idx", 0, 100, 10, 0), KIV_BAD_MAGIC);
    spit(dir_ / "short.idx", "<MBONE");
    EXPECT_EQ(t.read(dir_ / "short.idx", 0, 100, 10, 0), KIV_BAD_MAGIC);
    spit(dir_ / "empty.idx", std::string(KivFile::kIdxMagic) + '\x1b');
    ASSERT_EQ(t.read(dir_ / "empty.idx", 0, 100, 4, 10), KIV_OK);
    EXPECT_EQ(t.packets(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

// Cut at every length: whole records are read, a torn one is not, and
// nothing is invented.
TEST_F(TimelineBinsTest, ReadsOnlyTheWholeRecordsOfACutFile) {
    const std::string whole = index_bytes(kRecording);
    for (size_t n = KivFile::kHeaderSize; n <= whole.size(); ++n) {
        spit(dir_ / "cut.idx", whole.substr(0, n));
        TimelineBins t;
        ASSERT_EQ(t.read(dir_ / "cut.idx", 0, 10000, 10, 2000), KIV_OK) << n;
        const size_t records = (n - KivFile::kHeaderSize) / KivFile::kRecordSize;
        uint32_t total = 0;
        for (uint32_t p : t.packets()) total += p;
        uint32_t expected = 0;
        for (size_t i = 0; i < records; ++i) expected += kRecording[i].channel != KIV_CH_TIME;
        EXPECT_EQ(total, expected) << n;
        EXPECT_EQ(t.records_read(), records) << n;
    }
}

// Many blocks of records: every bin equals a direct count.
TEST(TimelineBinsLong, AgreesWithADirectCountAcrossBlocks) {
    TempDir dir;
    std::vector<IndexRecord> records;
    const uint32_t n = 3 * TimelineBins::kBlockRecords + 17;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t ts = i * 3 + (i >= 100000 ? 20000 : 0);  // one 20 s silence
        records.push_back(
            {ts, KIV_CH_DATA, static_cast<uint16_t>(i % 500), static_cast<uint8_t>(i % 1000 ? 0 : USER2)});
    }
    spit(dir / "long.idx", index_bytes(records));
    const uint32_t end = records.back().ts;
    const int bins = 777;
    TimelineBins t;
    ASSERT_EQ(t.read(dir / "long.idx", 0, end, bins, 1000), KIV_OK);
    std::vector<uint32_t> packets(bins, 0);
    std::vector<uint64_t> bytes(bins, 0);
    size_t marks = 0;
    for (const IndexRecord& r : records) {
        const int b = t.bin_of(r.ts);
        ++packets[b];
        bytes[b] += r.len;
        marks += r.flags != 0;
    }
    EXPECT_EQ(t.packets(), packets);
    EXPECT_EQ(t.bytes(), bytes);
    EXPECT_EQ(t.marks().size(), marks);
    ASSERT_EQ(t.gaps().size(), 1u);
    EXPECT_EQ(t.gaps()[0].start, 99999u * 3);
    EXPECT_EQ(t.gaps()[0].end, 100000u * 3 + 20000);
    EXPECT_EQ(t.records_read(), n);
}

}  // namespace

namespace {

// A record every 10 ms, each with a mark and each a gap of 10 ms from the
// one before: the lists stop at their limits, the per-bin kinds do not.
TEST(TimelineBinsLong, ListsMarksAndGapsUpToTheirLimits) {
    TempDir dir;
    std::vector<IndexRecord> records;
    const uint32_t n = static_cast<uint32_t>(std::max(TimelineBins::kMaxMarks, TimelineBins::kMaxGaps) + 5);
    for (uint32_t i = 0; i < n; ++i) records.push_back({i * 10, KIV_CH_DATA, 1, USER1});
    spit(dir / "dense.idx", index_bytes(records));
    TimelineBins t;
    ASSERT_EQ(t.read(dir / "dense.idx", 0, (n - 1) * 10, 100, 10), KIV_OK);
    EXPECT_EQ(t.marks().size(), TimelineBins::kMaxMarks);
    EXPECT_FALSE(t.marks_complete());
    EXPECT_EQ(t.gaps().size(), TimelineBins::kMaxGaps);
    EXPECT_FALSE(t.gaps_complete());
    EXPECT_EQ(t.mark_kinds(), std::vector<uint8_t>(100, USER1));
    TimelineBins few;
    ASSERT_EQ(few.read(dir / "dense.idx", 0, 1000, 10, 10), KIV_OK);
    EXPECT_TRUE(few.marks_complete());
    EXPECT_TRUE(few.gaps_complete());
}

}  // namespace
