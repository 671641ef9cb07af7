// The file format and the writing path: golden bytes, the reorder queue,
// time marks, payloads, reading back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "storage/KivFile.h"
#include "tests/storage/StorageTestSupport.h"

using namespace storage_test;

namespace {

// Each test gets a fresh TempDir, and prefix names the pair media1.idx and media1.rec inside it.
// idx() and rec() read a whole file as it is on disk at the moment of the call, so before close
// they show only what has already left the reorder queue.
class KivFileWriteTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string prefix = dir / "media1";
    std::string idx() { return slurp(prefix + ".idx"); }
    std::string rec() { return slurp(prefix + ".rec"); }
};

TEST_F(KivFileWriteTest, FirstRecordOfAFreshRecordingIsStoredByteForByte) {
    KivFile f(100);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    std::string data = payload(1, 172);
    Kiv_Hdr h = hdr(1000, KIV_CH_DATA, NEW_TS, 172);
    ASSERT_EQ(f.write(&h, data.data()), KIV_OK);
    ASSERT_EQ(f.close(), KIV_OK);

    // The 12 bytes are the big-endian index record: ts 1000 is 0x000003E8, offset 0x14 is 20 (just
    // past the 19-character magic line and its ESC), len 0xAC is 172, then channel 1 and flags 1.
    // The data file holds the same 20-byte header followed by the payload, so it is 20 + 172 = 192
    // bytes.
    const unsigned char record[12] = {0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x14, 0x00, 0xAC, 0x01, 0x01};
    std::string expected_idx = "<MBONE_KIV_IDX 1.0>\x1b" + std::string(reinterpret_cast<const char*>(record), 12);
    EXPECT_EQ(idx(), expected_idx);
    EXPECT_EQ(rec(), "<MBONE_KIV_REC 1.0>\x1b" + data);
    EXPECT_EQ(rec().size(), 192u);
}

// On a new pair both files hold only their 20-byte headers, so get_file_size() and position() both
// report 20. A second close reports KIV_NOT_OPEN.
TEST_F(KivFileWriteTest, FreshPairIsMagicAndEscapeOnly) {
    KivFile f(100);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    EXPECT_TRUE(f.writable());
    EXPECT_EQ(idx(), "<MBONE_KIV_IDX 1.0>\x1b");
    EXPECT_EQ(rec(), "<MBONE_KIV_REC 1.0>\x1b");
    EXPECT_EQ(f.current().channel, KIV_CH_NONE);
    EXPECT_EQ(f.length(), 0u);
    EXPECT_EQ(f.get_file_size(), 20);
    EXPECT_EQ(f.position(), 20);
    ASSERT_EQ(f.close(), KIV_OK);
    EXPECT_EQ(f.close(), KIV_NOT_OPEN);

    // A mode argument of 1 reopens the pair read-only. A read on a file without records returns
    // KIV_END with channel KIV_CH_NONE and leaves the buffer null.
    ASSERT_EQ(f.open(prefix, 1), KIV_READ_ONLY);
    EXPECT_FALSE(f.writable());
    EXPECT_EQ(f.current().channel, KIV_CH_NONE);
    EXPECT_EQ(f.length(), 0u);
    Kiv_Hdr h;
    std::unique_ptr<char[]> data;
    EXPECT_EQ(f.read(&h, &data), KIV_END);
    EXPECT_EQ(data, nullptr);
}

TEST_F(KivFileWriteTest, ReorderQueueStoresByTimeWithinItsDepth) {
    struct Case {
        int depth;
        std::vector<uint32_t> in;
        std::vector<uint32_t> stored;
    };
    // Trace for depth 2: 30 and 10 fill the queue. When 20 arrives, 10 is written, leaving {30,
    // 20}. When 5 arrives, 20 is written, leaving {30, 5}. When 40 arrives, 5 is written. Close
    // then flushes 30 and 40. With depth 0, every packet is written as it arrives.
    const Case cases[] = {
        {100, {30, 10, 20}, {10, 20, 30}},
        {0, {30, 10, 20}, {30, 10, 20}},
        // A window of 2: the queue lets the smallest of two go when a third comes.
        {2, {30, 10, 20, 5, 40}, {10, 20, 5, 30, 40}},
    };
    for (const Case& c : cases) {
        TempDir d;
        KivFile f(c.depth);
        ASSERT_EQ(f.open(d / "m", 0), KIV_READ_WRITE);
        for (uint32_t ts : c.in) ASSERT_EQ(put(f, hdr(ts, KIV_CH_DATA, 0, 8), ts), KIV_OK);
        // The queue never holds more than its depth. Here that gives 3, 0 and 2 queued packets for
        // the three cases.
        EXPECT_EQ(f.queued(), std::min<size_t>(c.in.size(), static_cast<size_t>(c.depth)));
        ASSERT_EQ(f.close(), KIV_OK);
        auto recs = records_of(slurp(d / "m.idx"));
        EXPECT_EQ(stamps(recs), c.stored) << "depth " << c.depth;
        // Every record points at its own payload.
        std::string data = slurp(d / "m.rec");
        for (const auto& r : recs) EXPECT_EQ(data.substr(r.offset, r.len), payload(r.ts, 8));
    }
}

TEST_F(KivFileWriteTest, EqualTimesAreOrderedBySequenceThenChannel) {
    KivFile f(100);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    // (seq, channel) in arrival order; ids name the packets.
    struct P {
        uint16_t seq;
        uint8_t channel;
        uint32_t id;
    };
    // All five packets share ts 500, so only (seq, channel) decides the order. The expected ids 5,
    // 3, 2, 1, 4 show that seq is compared as a plain unsigned number: 65535 sorts after 0, with
    // no wraparound.
    const P in[] = {{2, 1, 1}, {1, 1, 2}, {1, 0, 3}, {65535, 0, 4}, {0, 1, 5}};
    for (const P& p : in) ASSERT_EQ(put(f, hdr(500, p.channel, 0, 4, p.seq), p.id), KIV_OK);
    ASSERT_EQ(f.close(), KIV_OK);
    auto recs = records_of(idx());
    std::string data = rec();
    std::vector<std::string> order;
    for (const auto& r : recs) order.push_back(data.substr(r.offset, r.len));
    EXPECT_EQ(order, (std::vector<std::string>{payload(5, 4), payload(3, 4), payload(2, 4), payload(1, 4),
                                               payload(4, 4)}));
}

TEST_F(KivFileWriteTest, QueueGrowsBeyondItsInitialCapacity) {
    KivFile f(1000);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    // The timestamps fall from 10000 to 9301, so each new packet is the smallest so far. With a
    // depth of 1000, none of the 700 is written before close.
    for (uint32_t i = 0; i < 700; ++i) ASSERT_EQ(put(f, hdr(10000 - i, KIV_CH_DATA, 0, 3), i), KIV_OK);
    EXPECT_EQ(f.queued(), 700u);
    EXPECT_EQ(idx().size(), 20u);  // nothing written yet
    ASSERT_EQ(f.close(), KIV_OK);
    auto recs = records_of(idx());
    ASSERT_EQ(recs.size(), 700u);
    EXPECT_TRUE(std::is_sorted(recs.begin(), recs.end(),
                               [](const Kiv_Index& a, const Kiv_Index& b) { return a.ts < b.ts; }));
    EXPECT_EQ(recs.front().ts, 10000u - 699);
}

// This runs with and without a queue. flush_pq writes out whatever is queued, so each step can be
// checked on disk.
TEST_F(KivFileWriteTest, OnlyTheLatestTimeMarkEndsTheIndex) {
    for (int depth : {0, 100}) {
        TempDir d;
        KivFile f(depth);
        ASSERT_EQ(f.open(d / "m", 0), KIV_READ_WRITE);
        ASSERT_EQ(put(f, hdr(100, KIV_CH_DATA, 0, 10), 1), KIV_OK);
        ASSERT_EQ(f.flush_pq(), KIV_OK);
        ASSERT_EQ(put(f, hdr(500, KIV_CH_TIME), 0), KIV_OK);
        ASSERT_EQ(f.flush_pq(), KIV_OK);
        ASSERT_EQ(put(f, hdr(700, KIV_CH_TIME), 0), KIV_OK);
        ASSERT_EQ(f.flush_pq(), KIV_OK);
        // The mark at 700 took the index slot of the mark at 500, so only one time mark ever ends
        // the index.
        EXPECT_EQ(stamps(records_of(slurp(d / "m.idx"))), (std::vector<uint32_t>{100, 700})) << depth;
        ASSERT_EQ(put(f, hdr(400, KIV_CH_TIME), 0), KIV_OK);  // older: dropped
        ASSERT_EQ(f.flush_pq(), KIV_OK);
        EXPECT_EQ(stamps(records_of(slurp(d / "m.idx"))), (std::vector<uint32_t>{100, 700})) << depth;
        // length() reports the timestamp of the latest mark, not the timestamp of the last data
        // record.
        EXPECT_EQ(f.length(), 700u);
        ASSERT_EQ(put(f, hdr(800, KIV_CH_DATA, 0, 10), 2), KIV_OK);  // data replaces the mark
        ASSERT_EQ(f.close(), KIV_OK);
        auto recs = records_of(slurp(d / "m.idx"));
        ASSERT_EQ(stamps(recs), (std::vector<uint32_t>{100, 800})) << depth;
        EXPECT_EQ(recs[1].channel, KIV_CH_DATA);
        // The data packet at 800 overwrites the mark's slot. Its payload starts at 20 + 10 = 30,
        // and the data file grows to 40.
        EXPECT_EQ(recs[1].offset, 30u);
        EXPECT_EQ(slurp(d / "m.rec").size(), 40u);
    }
}

TEST_F(KivFileWriteTest, TimeMarkStoredEarlierIsReplacedAfterReopening) {
    {
        KivFile f(100);
        ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
        ASSERT_EQ(put(f, hdr(100, KIV_CH_DATA, 0, 10), 1), KIV_OK);
        ASSERT_EQ(put(f, hdr(900, KIV_CH_TIME), 0), KIV_OK);
        ASSERT_EQ(f.close(), KIV_OK);
    }
    KivFile f(100);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    // After reopening, length() is taken from the stored end mark at 900. goto_end comes before
    // any write.
    EXPECT_EQ(f.length(), 900u);
    ASSERT_EQ(f.goto_end(), KIV_OK);
    ASSERT_EQ(put(f, hdr(800, KIV_CH_TIME), 0), KIV_OK);  // not later: dropped
    ASSERT_EQ(f.flush_pq(), KIV_OK);
    EXPECT_EQ(stamps(records_of(idx())), (std::vector<uint32_t>{100, 900}));
    ASSERT_EQ(put(f, hdr(1000, KIV_CH_SESSION, 0, 6), 2), KIV_OK);
    ASSERT_EQ(f.close(), KIV_OK);
    auto recs = records_of(idx());
    ASSERT_EQ(stamps(recs), (std::vector<uint32_t>{100, 1000}));
    // The session packet took the slot of the stored mark at 900, and its payload is found at the
    // offset that record carries.
    EXPECT_EQ(rec().substr(recs[1].offset, 6), payload(2, 6));
}

// Depth 0 writes each packet at once. The session packet has len 0.
TEST_F(KivFileWriteTest, EmptyPayloadPointsAtTheDataEndAndAddsNothing) {
    KivFile f(0);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    ASSERT_EQ(put(f, hdr(10, KIV_CH_DATA, 0, 10), 1), KIV_OK);
    ASSERT_EQ(put(f, hdr(20, KIV_CH_SESSION), 0), KIV_OK);
    ASSERT_EQ(f.close(), KIV_OK);
    auto recs = records_of(idx());
    ASSERT_EQ(recs.size(), 2u);
    // The empty record points at the current end of the data, 20 + 10 = 30, and the data file does
    // not grow.
    EXPECT_EQ(recs[1].offset, 30u);
    EXPECT_EQ(recs[1].len, 0u);
    EXPECT_EQ(rec().size(), 30u);
}

TEST_F(KivFileWriteTest, LengthWithoutPayloadIsStoredAsEmptyRecord) {
    // A header that announces bytes but comes without them must not leave a
    // record pointing at bytes that the next payload will occupy.
    KivFile f(0);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    Kiv_Hdr h = hdr(10, KIV_CH_DATA, 0, 172);
    // A length of 172 with a null payload is stored as an empty record. The next payload of 5
    // bytes is then read back intact.
    ASSERT_EQ(f.write(&h, nullptr), KIV_OK);
    ASSERT_EQ(put(f, hdr(20, KIV_CH_DATA, 0, 5), 7), KIV_OK);
    // With depth 0, reading works on the open pair without a close.
    ASSERT_EQ(f.goto_start(), KIV_OK);
    auto all = read_all(f);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].hdr.len, 0u);
    EXPECT_EQ(all[0].data, "");
    EXPECT_EQ(all[1].data, payload(7, 5));
}

// Before open, every call reports KIV_NOT_OPEN. length() returns that code cast to uint32_t.
TEST_F(KivFileWriteTest, NullHeaderIsIgnoredAndClosedFileRefuses) {
    KivFile f(100);
    Kiv_Hdr h = hdr(1);
    EXPECT_EQ(f.write(&h, nullptr), KIV_NOT_OPEN);
    EXPECT_EQ(f.read(&h, static_cast<char**>(nullptr)), KIV_NOT_OPEN);
    EXPECT_EQ(f.read_next_hdr(), KIV_NOT_OPEN);
    EXPECT_EQ(f.goto_end(), KIV_NOT_OPEN);
    EXPECT_EQ(f.get_file_size(), KIV_NOT_OPEN);
    EXPECT_EQ(f.length(), static_cast<uint32_t>(KIV_NOT_OPEN));
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    // A null header is accepted with KIV_OK but writes nothing, so the index stays at its 20-byte
    // header.
    EXPECT_EQ(f.write(nullptr, "abc"), KIV_OK);
    ASSERT_EQ(f.close(), KIV_OK);
    EXPECT_EQ(idx().size(), 20u);
}

TEST_F(KivFileWriteTest, ReadDeliversEveryPacketThenTheLastAgainWithEnd) {
    KivFile f(100);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    std::mt19937 rng(7);
    std::vector<std::pair<uint32_t, uint16_t>> sent;  // ts, len; the packet id is its index
    uint32_t ts = 0;
    for (uint32_t i = 0; i < 3000; ++i) {
        // rng() % 20 can be 0, so equal timestamps occur. The timestamps never decrease.
        ts += rng() % 20;
        sent.push_back({ts, static_cast<uint16_t>(rng() % 300)});
    }
    // Deliver in a shuffled arrival order within windows of 40 packets.
    std::vector<uint32_t> order(sent.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Shuffling within windows of 40 moves no packet more than 39 places from where it was sent,
    // which the queue depth of 100 covers.
    for (size_t w = 0; w < order.size(); w += 40)
        std::shuffle(order.begin() + w, order.begin() + std::min(order.size(), w + 40), rng);
    // For i below 3000, seq i & 0xffff equals i, so (ts, seq) order reproduces the sending order
    // even where timestamps are equal.
    for (uint32_t i : order) ASSERT_EQ(put(f, hdr(sent[i].first, KIV_CH_DATA, 0, sent[i].second, i & 0xffff), i), KIV_OK);

    ASSERT_EQ(f.goto_start(), KIV_OK);
    auto all = read_all(f);
    ASSERT_EQ(all.size(), sent.size());
    for (size_t k = 0; k < all.size(); ++k) {
        // Stored in (ts, seq) order, which is the sending order here.
        EXPECT_EQ(all[k].hdr.ts, sent[k].first) << k;
        EXPECT_EQ(all[k].data, payload(static_cast<uint32_t>(k), sent[k].second)) << k;
        // The last record arrives together with KIV_END, not after it.
        EXPECT_EQ(all[k].rc, k + 1 == all.size() ? KIV_END : KIV_OK) << k;
    }
    // Reading on at the end delivers the last record again.
    Kiv_Hdr h;
    std::unique_ptr<char[]> data;
    EXPECT_EQ(f.read(&h, &data), KIV_END);
    EXPECT_EQ(h.ts, sent.back().first);
    EXPECT_EQ(std::string(data ? data.get() : "", h.len), payload(2999, sent.back().second));
    // 20 + 12 * 3000 = 36020 is the end of the index file, after its last record.
    EXPECT_EQ(f.position(), 20 + 12 * 3000);
}

// The char** form of read allocates the buffer with new[], and the caller must delete[] it.
TEST_F(KivFileWriteTest, ReadWithRawBufferHandsOverOwnership) {
    KivFile f(0);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    ASSERT_EQ(put(f, hdr(5, KIV_CH_DATA, NEW_SP, 12), 3), KIV_OK);
    ASSERT_EQ(f.goto_start(), KIV_OK);
    Kiv_Hdr h;
    h.seq = 77;
    char* data = nullptr;
    EXPECT_EQ(f.read(&h, &data), KIV_END);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, 12), payload(3, 12));
    EXPECT_EQ(h.flags, NEW_SP);
    // The index record has no seq field, so read leaves h.seq as the caller set it.
    EXPECT_EQ(h.seq, 77);  // not stored, left as it was
    delete[] data;
}

TEST_F(KivFileWriteTest, WritesAppendAtTheEndWhereverThePositionIs) {
    KivFile f(0);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    // Depth 0 makes these three writes reach the files before goto_start is called.
    for (uint32_t ts : {10u, 20u, 30u}) ASSERT_EQ(put(f, hdr(ts, KIV_CH_DATA, 0, 4), ts), KIV_OK);
    ASSERT_EQ(f.goto_start(), KIV_OK);
    // This write lands after the record at 30, not at the start where the read position was moved.
    ASSERT_EQ(put(f, hdr(40, KIV_CH_DATA, 0, 4), 40), KIV_OK);
    ASSERT_EQ(f.close(), KIV_OK);
    EXPECT_EQ(stamps(records_of(idx())), (std::vector<uint32_t>{10, 20, 30, 40}));
}

TEST_F(KivFileWriteTest, DataFileStopsAtTheLimitOfThePayloadOffset) {
    {
        KivFile f(0);
        ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
        ASSERT_EQ(f.close(), KIV_OK);
    }
    // A sparse data file just below 4 GiB.
    const off_t size = 0xFFFFFF00;
    // truncate grows the data file to that size without writing its bytes. Where this is refused,
    // the test is skipped.
    if (truncate((prefix + ".rec").c_str(), size) != 0) GTEST_SKIP() << "no sparse 4 GiB file possible here";
    KivFile f(0);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    // A payload of 300 bytes would end past 2^32, so the write fails with KIV_REC_WRITE. It leaves
    // neither an index record nor any data bytes.
    EXPECT_EQ(put(f, hdr(10, KIV_CH_DATA, 0, 300), 1), KIV_REC_WRITE);  // would pass the 32-bit offset
    // A payload of 100 bytes ends at 0xFFFFFF64, which the 32-bit offset can still hold.
    EXPECT_EQ(put(f, hdr(20, KIV_CH_DATA, 0, 100), 2), KIV_OK);         // still fits
    ASSERT_EQ(f.close(), KIV_OK);
    auto recs = records_of(idx());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].offset, 0xFFFFFF00u);
    struct stat st {};
    ASSERT_EQ(stat((prefix + ".rec").c_str(), &st), 0);
    // The data file grew only by the 100 bytes that fit.
    EXPECT_EQ(st.st_size, size + 100);
}

}  // namespace
