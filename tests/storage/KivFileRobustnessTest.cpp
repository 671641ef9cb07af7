// Damaged recordings: files cut short at every length, corrupt records,
// foreign files, and writes that fail because the disk is full.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/KivFile.h"
#include "tests/storage/StorageTestSupport.h"
#include "tests/support/FileSizeLimit.h"

using namespace storage_test;

namespace {

// What record() put, kept so read-back packets can be compared with it.
struct Sent {
    uint32_t ts;
    uint8_t channel;
    uint16_t len;
};

// Each test works on the prefix "cut" in its own temp directory.
class KivFileRobustnessTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string prefix = dir / "cut";

    // A recording of data and session packets of assorted lengths (some
    // empty), index marks, and a time mark at the end.
    std::vector<Sent> record() {
        std::vector<Sent> sent;
        KivFile f(100);
        EXPECT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
        for (uint32_t i = 0; i < 24; ++i) {
            // Lengths run from 0 to 89. For example, i = 2 gives 74, and i = 3 (111 % 90 = 21) is
            // forced to 0 below.
            uint16_t len = static_cast<uint16_t>((i * 37) % 90);
            if (i % 7 == 3) len = 0;
            // Every fifth packet, from 0, is a session packet. Every third, from 0, carries
            // NEW_TS.
            uint8_t channel = i % 5 == 0 ? KIV_CH_SESSION : KIV_CH_DATA;
            EXPECT_EQ(put(f, hdr(i * 40, channel, static_cast<uint8_t>(i % 3 == 0 ? NEW_TS : 0), len), i), KIV_OK);
            sent.push_back({i * 40, channel, len});
        }
        // The closing time mark has no payload and shares the 20-byte slot layout in the index.
        EXPECT_EQ(put(f, hdr(2000, KIV_CH_TIME), 0), KIV_OK);
        sent.push_back({2000, KIV_CH_TIME, 0});
        EXPECT_EQ(f.close(), KIV_OK);
        return sent;
    }

    // Opens read-only and checks that exactly the first `expect` packets
    // come back, each whole and unchanged, and nothing else.
    void check_prefix(const std::vector<Sent>& sent, size_t expect, const std::string& what) {
        KivFile f(100);
        ASSERT_EQ(f.open(prefix, 1), KIV_READ_ONLY) << what;
        // get_file_size is expected to equal the index size: the 20-byte head plus 12 bytes per
        // kept record.
        EXPECT_EQ(f.record_count(), expect) << what;
        EXPECT_EQ(f.get_file_size(), static_cast<int>(20 + 12 * expect)) << what;
        // length() is the last kept packet's time stamp, or 0 with none kept.
        EXPECT_EQ(f.length(), expect ? sent[expect - 1].ts : 0u) << what;
        auto all = read_all(f);
        ASSERT_EQ(all.size(), expect) << what;
        for (size_t i = 0; i < expect; ++i) {
            EXPECT_EQ(all[i].hdr.ts, sent[i].ts) << what << " record " << i;
            EXPECT_EQ(all[i].hdr.channel, sent[i].channel) << what << " record " << i;
            EXPECT_EQ(all[i].data, payload(static_cast<uint32_t>(i), sent[i].len)) << what << " record " << i;
        }
        // Navigation stays within what is there.
        EXPECT_EQ(f.goto_end(), KIV_OK);
        EXPECT_EQ(f.position(), static_cast<long>(expect ? 20 + 12 * expect : 20)) << what;
        // Going to time 1000 must succeed unless the kept recording ends before 1000.
        EXPECT_EQ(f.goto_ts(1000, nullptr) <= KIV_OK || f.length() < 1000, true) << what;
        Kiv_Index out;
        int n = 0;
        // The cap of 100 steps keeps a listing that never ends from hanging the test.
        for (int rc = f.get_first_index(&out, 255, 1); rc == KIV_OK && n < 100; rc = f.get_next_index(&out)) ++n;
        EXPECT_LE(n, static_cast<int>(expect)) << what;
    }

    // Number of leading packets whose payload lies within `data_size` bytes.
    static size_t complete_within(const std::vector<Sent>& sent, uint64_t data_size) {
        // Payloads follow the 20-byte data head back to back. Packet n is complete when the
        // running end still fits. With lengths 0, 37, 74 and data_size 60, the ends are 20, 57,
        // then 131, which does not fit, so the answer is 2.
        uint64_t end = 20;
        size_t n = 0;
        for (const Sent& s : sent) {
            if (end + s.len > data_size) break;
            end += s.len;
            ++n;
        }
        return n;
    }
};

TEST_F(KivFileRobustnessTest, IndexCutAtEveryLengthKeepsItsWholeRecords) {
    auto sent = record();
    const std::string idx = slurp(prefix + ".idx");
    const std::string rec = slurp(prefix + ".rec");
    ASSERT_EQ(idx.size(), 20 + 12 * sent.size());
    // Cut at every length from 0 up to the whole index file.
    for (size_t cut = 0; cut <= idx.size(); ++cut) {
        spit(prefix + ".idx", idx.substr(0, cut));
        std::string what = "index cut at " + std::to_string(cut);
        // Below 19 bytes the magic line is incomplete and open refuses the file. At 19 bytes it
        // opens with no records, as does any cut below 20.
        if (cut < 19) {
            KivFile f(100);
            EXPECT_EQ(f.open(prefix, 1), KIV_BAD_MAGIC) << what;
            EXPECT_FALSE(f.is_open()) << what;
        } else {
            // From 20 on, whole 12-byte slots count and a partial slot is dropped. A cut at 55,
            // for example, keeps (55 - 20) / 12 = 2 records.
            check_prefix(sent, cut < 20 ? 0 : (cut - 20) / 12, what);
        }
        // Read-only opening changes nothing.
        EXPECT_EQ(slurp(prefix + ".idx"), idx.substr(0, cut)) << what;
        EXPECT_EQ(slurp(prefix + ".rec"), rec) << what;
    }
}

TEST_F(KivFileRobustnessTest, DataCutAtEveryLengthDropsTheIncompletePackets) {
    auto sent = record();
    const std::string idx = slurp(prefix + ".idx");
    const std::string rec = slurp(prefix + ".rec");
    for (size_t cut = 0; cut <= rec.size(); ++cut) {
        spit(prefix + ".rec", rec.substr(0, cut));
        std::string what = "data cut at " + std::to_string(cut);
        if (cut < 19) {
            KivFile f(100);
            EXPECT_EQ(f.open(prefix, 1), KIV_BAD_MAGIC) << what;
        } else {
            // The index stays whole, yet only records whose payload fully lies within the cut data
            // file are kept.
            check_prefix(sent, complete_within(sent, cut), what);
        }
        EXPECT_EQ(slurp(prefix + ".idx"), idx) << what;
        EXPECT_EQ(slurp(prefix + ".rec"), rec.substr(0, cut)) << what;
    }
}

TEST_F(KivFileRobustnessTest, RecordingResumesAfterTheLastCompleteRecord) {
    auto sent = record();
    const std::string idx = slurp(prefix + ".idx");
    const std::string rec = slurp(prefix + ".rec");
    // Both files cut, at a dense set of pairs of lengths.
    for (size_t icut = 20; icut <= idx.size(); icut += 5) {
        for (size_t rcut = 20; rcut <= rec.size(); rcut += 23) {
            spit(prefix + ".idx", idx.substr(0, icut));
            spit(prefix + ".rec", rec.substr(0, rcut));
            std::string what = "cut at " + std::to_string(icut) + "/" + std::to_string(rcut);
            // Kept are the records allowed by both cuts: whole index slots and complete payloads.
            size_t keep = std::min((icut - 20) / 12, complete_within(sent, rcut));
            {
                KivFile f(100);
                ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE) << what;
                ASSERT_EQ(f.goto_end(), KIV_OK);
                // The new packet has 33 bytes made from id 99.
                ASSERT_EQ(put(f, hdr(5000, KIV_CH_DATA, 0, 33), 99), KIV_OK) << what;
                ASSERT_EQ(f.close(), KIV_OK) << what;
            }
            // The new packet follows the kept ones directly; no stale record
            // of the cut tail survives behind it.
            // (A kept time mark at the end gives way to the new packet.)
            size_t before = keep > 0 && sent[keep - 1].channel == KIV_CH_TIME ? keep - 1 : keep;
            std::string now_idx = slurp(prefix + ".idx");
            // The index holds exactly the kept records plus the new one, so nothing of the cut
            // tail remains.
            ASSERT_EQ(now_idx.size(), 20 + 12 * (before + 1)) << what;
            KivFile f(100);
            ASSERT_EQ(f.open(prefix, 1), KIV_READ_ONLY) << what;
            auto all = read_all(f);
            ASSERT_EQ(all.size(), before + 1) << what;
            for (size_t i = 0; i < before; ++i)
                EXPECT_EQ(all[i].data, payload(static_cast<uint32_t>(i), sent[i].len)) << what << " " << i;
            EXPECT_EQ(all[before].hdr.ts, 5000u) << what;
            EXPECT_EQ(all[before].data, payload(99, 33)) << what;
        }
    }
}

TEST_F(KivFileRobustnessTest, MagicLineWithoutEscapeIsCompletedBeforeTheFirstRecord) {
    // Both heads lack their final escape byte, which is one short of the 20 bytes a full head
    // takes.
    spit(prefix + ".idx", "<MBONE_KIV_IDX 1.0>");
    spit(prefix + ".rec", "<MBONE_KIV_REC 1.0>");
    KivFile f(0);
    // Such files open read-write as an empty recording.
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    EXPECT_EQ(f.length(), 0u);
    ASSERT_EQ(put(f, hdr(7, KIV_CH_DATA, 0, 5), 1), KIV_OK);
    ASSERT_EQ(f.close(), KIV_OK);
    // Writing the first packet completes the data head, and the payload starts right after it at
    // offset 20.
    EXPECT_EQ(slurp(prefix + ".rec"), magic_head(KivFile::kRecMagic) + payload(1, 5));
    auto recs = records_of(slurp(prefix + ".idx"));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].offset, 20u);
    EXPECT_EQ(slurp(prefix + ".idx").substr(0, 20), magic_head(KivFile::kIdxMagic));
}

TEST_F(KivFileRobustnessTest, CorruptRecordsNeverDeliverBytesFromElsewhere) {
    auto sent = record();
    std::string idx = slurp(prefix + ".idx");
    const uint64_t data_size = slurp(prefix + ".rec").size();
    auto patch = [&](size_t rec, uint32_t offset, uint16_t len) {
        // Record slots start after the 20-byte head. Within a slot, bytes 4 to 7 hold the offset
        // and bytes 8 and 9 the length, high byte first.
        size_t at = 20 + 12 * rec;
        for (int i = 0; i < 4; ++i) idx[at + 4 + i] = static_cast<char>(offset >> (24 - 8 * i));
        idx[at + 8] = static_cast<char>(len >> 8);
        idx[at + 9] = static_cast<char>(len);
    };
    patch(2, static_cast<uint32_t>(data_size) + 100, 10);  // beyond the data file
    patch(4, 5, 10);                                        // inside the magic line
    patch(6, static_cast<uint32_t>(data_size) - 5, 65535);  // longer than the data left
    // 0xFFFFFFF0 + 64 does not fit in 32 bits.
    patch(8, 0xFFFFFFF0u, 64);                              // offset + length past 32 bits
    spit(prefix + ".idx", idx);

    KivFile f(100);
    ASSERT_EQ(f.open(prefix, 1), KIV_READ_ONLY);
    // Damage inside a record does not shorten the recording; all 25 records still count.
    EXPECT_EQ(f.record_count(), sent.size());  // the tail is sound: nothing dropped
    struct Expect {
        size_t rec;
        int rc;
    };
    // A payload outside the data file gives KIV_END. A payload inside the head gives
    // KIV_READ_ERROR.
    for (Expect e : {Expect{2, KIV_END}, Expect{4, KIV_READ_ERROR}, Expect{6, KIV_END}, Expect{8, KIV_END}}) {
        ASSERT_EQ(f.goto_ts(sent[e.rec].ts, nullptr), KIV_OK);
        ASSERT_EQ(f.current().ts, sent[e.rec].ts);
        Kiv_Hdr h;
        std::unique_ptr<char[]> data;
        EXPECT_EQ(f.read(&h, &data), e.rc) << "record " << e.rec;
        // On failure no buffer is handed out, the length reads 0 and the current record stays the
        // damaged one.
        EXPECT_EQ(data, nullptr) << "record " << e.rec;
        EXPECT_EQ(h.len, 0u) << "record " << e.rec;
        EXPECT_EQ(f.current().ts, sent[e.rec].ts);  // not advanced over it
        std::vector<char> buf(65535);
        char* p = buf.data();
        // read_data fails the same way on the same record.
        EXPECT_EQ(f.read_data(&p), e.rc);
        // Skipping the record goes on with the sound ones.
        ASSERT_EQ(f.read_next_hdr(), KIV_OK);
        EXPECT_EQ(f.read(&h, &data), KIV_OK);
        // An empty payload may come back without a buffer, hence the fallback to "".
        EXPECT_EQ(std::string(data ? data.get() : "", h.len), payload(static_cast<uint32_t>(e.rec + 1), sent[e.rec + 1].len));
    }
}

TEST_F(KivFileRobustnessTest, ForeignFilesAreRefusedAndLeftAlone) {
    record();
    const std::string idx = slurp(prefix + ".idx");
    const std::string rec = slurp(prefix + ".rec");
    // In order: wrong version in the index, the index head in the data file, an empty index, a
    // data head cut short, and foreign bytes in both.
    const std::string cases[][2] = {
        {"<MBONE_KIV_IDX 2.0>\x1b" + idx.substr(20), rec},
        {idx, "<MBONE_KIV_IDX 1.0>\x1b" + rec.substr(20)},  // the index magic in the data file
        {"", rec},
        {idx, "<MBONE_KIV"},
        {"garbage", "garbage"},
    };
    for (const auto& c : cases) {
        for (int ro : {0, 1}) {
            spit(prefix + ".idx", c[0]);
            spit(prefix + ".rec", c[1]);
            KivFile f(100);
            // Both read-write and read-only opening refuse, and the file stays closed.
            EXPECT_EQ(f.open(prefix, ro), KIV_BAD_MAGIC);
            EXPECT_FALSE(f.is_open());
            Kiv_Hdr h = hdr(1, KIV_CH_DATA, 0, 3);
            // Writing to the refused file gives KIV_NOT_OPEN.
            EXPECT_EQ(f.write(&h, "abc"), KIV_NOT_OPEN);
            f.close();
            // The refused files are left exactly as they were.
            EXPECT_EQ(slurp(prefix + ".idx"), c[0]);
            EXPECT_EQ(slurp(prefix + ".rec"), c[1]);
        }
    }
}

using kiv_test::FileSizeLimit;

// Every record of the files points at its own, complete payload.
void expect_consistent(const std::string& prefix, size_t at_least) {
    auto recs = records_of(slurp(prefix + ".idx"));
    std::string data = slurp(prefix + ".rec");
    // The index holds only whole 12-byte records after its head.
    EXPECT_EQ((slurp(prefix + ".idx").size() - 20) % 12, 0u);
    EXPECT_GE(recs.size(), at_least);
    for (size_t i = 0; i < recs.size(); ++i) {
        // In these tests each payload is made from its record's time stamp as id. A payload must
        // lie inside the data file and hold those bytes.
        ASSERT_LE(uint64_t{recs[i].offset} + recs[i].len, data.size()) << "record " << i;
        EXPECT_EQ(data.substr(recs[i].offset, recs[i].len), payload(recs[i].ts, recs[i].len)) << "record " << i;
    }
}

TEST_F(KivFileRobustnessTest, FullDiskForPayloadsLeavesNoRecordWithoutItsPayload) {
    KivFile f(100);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    // 50 packets of 1000 bytes each.
    for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(put(f, hdr(i, KIV_CH_DATA, 0, 1000), i), KIV_OK);
    // Writes what is still queued, so data_size covers all 50 payloads.
    ASSERT_EQ(f.flush_pq(), KIV_OK);
    const size_t data_size = slurp(prefix + ".rec").size();
    int first_failure = KIV_OK;
    {
        // Files may grow only 2500 bytes past the data file's present size: room for two more
        // payloads and half a third.
        FileSizeLimit limit(data_size + 2500);
        ASSERT_TRUE(limit.ok());
        for (uint32_t i = 50; i < 400 && first_failure == KIV_OK; ++i) {
            int rc = put(f, hdr(i, KIV_CH_DATA, 0, 1000), i);
            if (rc != KIV_OK) first_failure = rc;
        }
        // A failure may only show when the queue is flushed, so flush_pq gives the last chance to
        // see it.
        if (first_failure == KIV_OK) first_failure = f.flush_pq();
        EXPECT_EQ(first_failure, KIV_REC_WRITE);
        // Reading on works with what was stored.
        ASSERT_EQ(f.goto_start(), KIV_OK);
        auto all = read_all(f);
        ASSERT_GE(all.size(), 50u);
        // Every record read back has its full, unchanged payload.
        for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].data, payload(all[i].hdr.ts, 1000));
    }
    // Room again: recording goes on behind the last stored record.
    ASSERT_EQ(put(f, hdr(1000, KIV_CH_DATA, 0, 1000), 1000), KIV_OK);
    ASSERT_EQ(f.close(), KIV_OK);
    expect_consistent(prefix, 51);
    EXPECT_EQ(records_of(slurp(prefix + ".idx")).back().ts, 1000u);
}

TEST_F(KivFileRobustnessTest, FullDiskForIndexRecordsKeepsWholeRecords) {
    KivFile f(0);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    ASSERT_EQ(put(f, hdr(0, KIV_CH_DATA, 0, 10), 0), KIV_OK);
    // Records without payload let the index outgrow the data file.
    for (uint32_t i = 1; i < 3000; ++i) ASSERT_EQ(put(f, hdr(i, KIV_CH_SESSION), i), KIV_OK);
    ASSERT_EQ(f.goto_end(), KIV_OK);
    // The time mark comes last, giving 3001 records.
    ASSERT_EQ(put(f, hdr(3000, KIV_CH_TIME), 0), KIV_OK);
    ASSERT_EQ(f.goto_end(), KIV_OK);
    const size_t idx_size = slurp(prefix + ".idx").size();
    {
        // Room for 4 records and 2 bytes of a fifth.
        FileSizeLimit limit(idx_size + 50);
        ASSERT_TRUE(limit.ok());
        // The puts are accepted; the full disk only shows when the queue is flushed.
        for (uint32_t i = 3001; i < 3100; ++i) ASSERT_EQ(put(f, hdr(i, KIV_CH_SESSION), i), KIV_OK);
        EXPECT_EQ(f.flush_pq(), KIV_WRITE_ERROR);
        EXPECT_EQ((slurp(prefix + ".idx").size() - 20) % 12, 0u);  // the torn record is cut off
        // The time mark was replaced; 5 new records are whole.
        EXPECT_EQ(f.record_count(), 3005u);
        EXPECT_EQ(f.length(), 3005u);
    }
    // With room again, writing goes on after record 3005.
    ASSERT_EQ(put(f, hdr(5000, KIV_CH_DATA, 0, 10), 5000), KIV_OK);
    ASSERT_EQ(f.close(), KIV_OK);
    expect_consistent(prefix, 3006);
    auto recs = records_of(slurp(prefix + ".idx"));
    EXPECT_EQ(recs.size(), 3006u);
    EXPECT_EQ(recs[3004].ts, 3005u);
    EXPECT_EQ(recs.back().ts, 5000u);
}

TEST_F(KivFileRobustnessTest, TornOverwriteOfTheTimeMarkIsUndone) {
    KivFile f(0);
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    // 3000 session records, then a time mark, give 3001 records.
    for (uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(put(f, hdr(i, KIV_CH_SESSION), i), KIV_OK);
    ASSERT_EQ(put(f, hdr(4000, KIV_CH_TIME), 0), KIV_OK);
    ASSERT_EQ(f.goto_end(), KIV_OK);
    const std::string before = slurp(prefix + ".idx");
    {
        // Room for 5 bytes beyond the end: the new record over the time mark
        // fits, the one after it tears.
        FileSizeLimit limit(before.size() + 5);
        ASSERT_TRUE(limit.ok());
        ASSERT_EQ(put(f, hdr(4001, KIV_CH_SESSION), 1), KIV_OK);
        ASSERT_EQ(put(f, hdr(4002, KIV_CH_SESSION), 2), KIV_OK);
        EXPECT_EQ(f.flush_pq(), KIV_WRITE_ERROR);
    }
    ASSERT_EQ(f.close(), KIV_OK);
    auto recs = records_of(slurp(prefix + ".idx"));
    // The record at 4001 stays in place of the time mark; the torn one at 4002 is gone.
    ASSERT_EQ(recs.size(), 3001u);
    EXPECT_EQ(recs.back().ts, 4001u);

    // The file ends inside the slot of a time mark being overwritten: the
    // torn record is cut off, never left as a mixture of two records.
    KivFile g(0);
    ASSERT_EQ(g.open(prefix, 0), KIV_READ_WRITE);
    ASSERT_EQ(g.goto_end(), KIV_OK);
    ASSERT_EQ(put(g, hdr(4500, KIV_CH_TIME), 0), KIV_OK);
    ASSERT_EQ(g.goto_end(), KIV_OK);
    const std::string with_mark = slurp(prefix + ".idx");
    // The new time mark at 4500 adds slot 3002.
    ASSERT_EQ(with_mark.size(), 20u + 12 * 3002);
    {
        // The limit lies 7 bytes short of the file's end, so overwriting the time mark's slot
        // itself tears.
        FileSizeLimit limit(with_mark.size() - 7);
        ASSERT_TRUE(limit.ok());
        ASSERT_EQ(put(g, hdr(4600, KIV_CH_SESSION), 3), KIV_OK);
        EXPECT_EQ(g.flush_pq(), KIV_WRITE_ERROR);
        // The torn slot is dropped together with the time mark. 3001 records remain, and length
        // falls back to 4001.
        EXPECT_EQ(g.record_count(), 3001u);
        EXPECT_EQ(g.length(), 4001u);
    }
    ASSERT_EQ(g.close(), KIV_OK);
    // The index is cut back exactly to its first 3001 records.
    EXPECT_EQ(slurp(prefix + ".idx"), with_mark.substr(0, 20 + 12 * 3001));
}

}  // namespace
