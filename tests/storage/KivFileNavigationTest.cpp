// Moving the current record: start, end, time stamps, index marks, blanks;
// setting, deleting and listing marks. Every move keeps the position just
// behind the current record.
#include <algorithm>
#include <random>

#include "storage/KivFile.h"
#include "tests/storage/StorageTestSupport.h"

using namespace storage_test;

namespace {

// One record for make() to write: its time stamp and the index flags stored with it.
struct R {
    uint32_t ts;
    uint8_t flags;
};

// Each test gets a fresh temp directory and one KivFile on the prefix "nav". The file is
// constructed with 0, unlike the 100 used by KivFileSetIndexTest.
class KivFileNavigationTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string prefix = dir / "nav";
    KivFile f{0};

    // Writes the records (payload of 4 bytes each, id = record number) and
    // goes to the start.
    void make(const std::vector<R>& recs) {
        ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
        for (size_t i = 0; i < recs.size(); ++i)
            ASSERT_EQ(put(f, hdr(recs[i].ts, KIV_CH_DATA, recs[i].flags, 4), static_cast<uint32_t>(i)), KIV_OK);
        // After goto_start the position is 32, which is 20 + 12 * 1. Record 0 is then the current
        // record, not "before the first".
        ASSERT_EQ(f.goto_start(), KIV_OK);
    }
    // Record number (0-based) of the current record, checked against the
    // position invariant and the file contents.
    int current_number() {
        // The position is 20 + 12 * (k + 1) for current record k. Position 44, for example, gives
        // (44 - 20) / 12 - 1 = 1. Position 20, as left by read_prev_hdr at the start, gives -1.
        long pos = f.position();
        EXPECT_EQ((pos - 20) % 12, 0);
        int k = static_cast<int>((pos - 20) / 12) - 1;
        // The index file is read back from disk on every call, so current() is compared with what
        // was really written.
        auto recs = records_of(slurp(prefix + ".idx"));
        // A position before the first record or past the last one yields -1, and then current() is
        // not checked.
        if (k < 0 || k >= static_cast<int>(recs.size())) return -1;
        Kiv_Index c = f.current();
        EXPECT_EQ(c.ts, recs[k].ts);
        EXPECT_EQ(c.offset, recs[k].offset);
        EXPECT_EQ(c.flags, recs[k].flags);
        return k;
    }
    void go(uint32_t ts) { ASSERT_EQ(f.goto_ts(ts, nullptr), KIV_OK); }
};

TEST_F(KivFileNavigationTest, GotoTsLandsOnTheFirstRecordAtOrAfterTheTarget) {
    make({{0, 0}, {100, 0}, {200, 0}, {300, 0}});
    // The sentinel shows whether goto_ts wrote diff at all.
    int diff = -12345;
    EXPECT_EQ(f.goto_ts(150, &diff), KIV_OK);
    EXPECT_EQ(f.current().ts, 200u);
    // diff is the landing record's time minus the target: 200 - 150 = 50.
    EXPECT_EQ(diff, 50);
    EXPECT_EQ(current_number(), 2);

    EXPECT_EQ(f.goto_ts(300, &diff), KIV_OK);
    EXPECT_EQ(current_number(), 3);
    EXPECT_EQ(f.position(), 20 + 12 * 4);

    go(100);
    // A target past the last time stamp returns KIV_ERROR but still leaves record 3, the last,
    // current.
    EXPECT_EQ(f.goto_ts(400, &diff), KIV_ERROR);  // beyond the end: at the end
    EXPECT_EQ(current_number(), 3);

    EXPECT_EQ(f.goto_ts(0, &diff), KIV_OK);
    EXPECT_EQ(current_number(), 0);

    diff = -12345;
    go(200);
    // A target equal to the current record's time stamp leaves both the position and diff
    // untouched.
    EXPECT_EQ(f.goto_ts(200, &diff), KIV_OK);  // already there: nothing moves
    EXPECT_EQ(diff, -12345);
    EXPECT_EQ(current_number(), 2);

    // Backwards from a later record, forwards from an earlier one.
    go(300);
    EXPECT_EQ(f.goto_ts(1, &diff), KIV_OK);
    EXPECT_EQ(current_number(), 1);
    // Going back from record 3 to target 1 lands on record 1 (time 100), so diff = 100 - 1 = 99.
    EXPECT_EQ(diff, 99);
    EXPECT_EQ(f.goto_ts(299, &diff), KIV_OK);
    EXPECT_EQ(current_number(), 3);
    EXPECT_EQ(diff, 1);
}

TEST_F(KivFileNavigationTest, GotoTsTakesTheFirstOfRecordsSharingTheTime) {
    // Records 1 to 4 share time 100.
    make({{0, 0}, {100, 0}, {100, 0}, {100, 0}, {100, 0}, {200, 0}, {300, 0}});
    go(100);
    EXPECT_EQ(current_number(), 1);
    go(300);
    // Going back from the later record 300 must also reach the first of the duplicates, not the
    // nearest one.
    go(100);
    EXPECT_EQ(current_number(), 1);
    // Target 50 from record 1 lands on record 1 again, the first record at or after 50.
    go(50);
    EXPECT_EQ(current_number(), 1);
}

TEST_F(KivFileNavigationTest, GotoTsMatchesALinearSearchOnALongRecording) {
    std::vector<R> recs;
    // The fixed seed makes the time stamps and the probes the same on every run.
    std::mt19937 rng(3);
    uint32_t ts = 0;
    for (int i = 0; i < 20000; ++i) {
        recs.push_back({ts, 0});
        // Steps of 0 to 3 give runs of equal time stamps.
        ts += rng() % 4;  // repeated time stamps included
    }
    make(recs);
    for (int probe = 0; probe < 400; ++probe) {
        uint32_t target = rng() % (recs.back().ts + 1);
        int diff = 0;
        uint32_t before = f.current().ts;
        ASSERT_EQ(f.goto_ts(target, &diff), KIV_OK);
        // The current time stamp may belong to a later duplicate than lower_bound finds, so these
        // probes are skipped.
        if (target == before) continue;  // nothing moves then
        size_t want = std::lower_bound(recs.begin(), recs.end(), target,
                                       [](const R& r, uint32_t t) { return r.ts < t; }) -
                      recs.begin();
        // A target equal to the last time stamp is expected at the last record, not at the first
        // of its duplicates.
        if (target == recs.back().ts) want = recs.size() - 1;  // the end
        ASSERT_EQ(f.position(), 20 + 12 * static_cast<long>(want + 1)) << target;
        ASSERT_EQ(f.current().ts, recs[want].ts);
        // diff is compared only away from the two ends of the recording.
        if (target != recs.back().ts && target != 0) {
            ASSERT_EQ(diff, static_cast<int>(recs[want].ts - target));
        }
    }
}

TEST_F(KivFileNavigationTest, StartEndAndLengthOnEmptyAndFilledFiles) {
    ASSERT_EQ(f.open(prefix, 0), KIV_READ_WRITE);
    // On an empty file goto_end succeeds, and current() then has channel KIV_CH_NONE.
    EXPECT_EQ(f.goto_end(), KIV_OK);
    EXPECT_EQ(f.current().channel, KIV_CH_NONE);
    EXPECT_EQ(f.goto_start(), KIV_OK);
    EXPECT_EQ(f.position(), 20);
    // length() is 0 with no records. With records it equals the last record's time stamp, as the
    // filled case below shows (20).
    EXPECT_EQ(f.length(), 0u);
    int diff = 0;
    // goto_ts on an empty file finds nothing and reports KIV_ERROR.
    EXPECT_EQ(f.goto_ts(5, &diff), KIV_ERROR);
    f.close();

    // make() reopens the same, now empty, prefix read-write and fills it.
    make({{0, 0}, {10, 0}, {20, 0}});
    EXPECT_EQ(f.position(), 32);
    EXPECT_EQ(f.goto_end(), KIV_OK);
    EXPECT_EQ(current_number(), 2);
    go(10);
    EXPECT_EQ(f.length(), 20u);
    EXPECT_EQ(current_number(), 1);  // length moves nothing
    ASSERT_EQ(f.goto_end(), KIV_OK);
    Kiv_Hdr h;
    std::unique_ptr<char[]> data;
    // read on the last record returns KIV_END together with that record's header and payload.
    EXPECT_EQ(f.read(&h, &data), KIV_END);
    EXPECT_EQ(h.ts, 20u);
    EXPECT_EQ(std::string(data.get(), 4), payload(2, 4));
}

TEST_F(KivFileNavigationTest, SteppingBackFromTheFirstRecordRereadsItOnce) {
    make({{0, 0}, {10, 0}, {20, 0}});
    // At record 0 the backward step reports KIV_START. It drops the position to 20 but keeps
    // record 0 as current().
    EXPECT_EQ(f.read_prev_hdr(), KIV_START);
    EXPECT_EQ(f.position(), 20);
    EXPECT_EQ(f.current().ts, 0u);
    // The next forward read delivers record 0 and moves on to record 1.
    auto all = read_all(f);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].hdr.ts, 0u);
    EXPECT_EQ(all[1].hdr.ts, 10u);

    ASSERT_EQ(f.goto_start(), KIV_OK);
    EXPECT_EQ(f.read_prev_hdr(), KIV_START);
    EXPECT_EQ(f.read_next_hdr(), KIV_OK);
    EXPECT_EQ(current_number(), 0);
    EXPECT_EQ(f.read_next_hdr(), KIV_OK);
    // KIV_OK_LAST marks reaching the last record; one more step gives KIV_END and stays on record
    // 2.
    EXPECT_EQ(f.read_next_hdr(), KIV_OK_LAST);
    EXPECT_EQ(current_number(), 2);
    EXPECT_EQ(f.read_next_hdr(), KIV_END);
    EXPECT_EQ(current_number(), 2);
    EXPECT_EQ(f.read_prev_hdr(), KIV_OK);
    EXPECT_EQ(current_number(), 1);
    // From record 1 (position 44), skip_to_prev_hdr only moves the position back to 32, while
    // current() still holds record 1 (time 10). skip_to_next_hdr then returns to 44.
    EXPECT_EQ(f.skip_to_prev_hdr(), KIV_OK);
    EXPECT_EQ(f.position(), 32);
    EXPECT_EQ(f.current().ts, 10u);
    EXPECT_EQ(f.skip_to_next_hdr(), KIV_OK);
    EXPECT_EQ(current_number(), 1);
}

TEST_F(KivFileNavigationTest, NextAndPreviousIndexFollowTheMask) {
    // Only records 0 and 3 carry USER1. Records 2 and 3 carry NEW_SP or NEW_TS, and only record 5
    // carries USER2.
    make({{0, USER1}, {10, 0}, {20, NEW_SP}, {30, USER1 | NEW_TS}, {40, 0}, {50, USER2}});
    // The search starts after the current record 0, so its own USER1 mark is skipped and record 3
    // is found.
    EXPECT_EQ(f.goto_next_index(USER1), KIV_OK);
    EXPECT_EQ(current_number(), 3);
    // A failed search leaves the current record where it was.
    EXPECT_EQ(f.goto_next_index(USER1), KIV_NOT_FOUND);
    EXPECT_EQ(current_number(), 3);
    EXPECT_EQ(f.goto_next_index(USER2), KIV_NOT_FOUND);  // only on the last record
    EXPECT_EQ(current_number(), 3);
    // Any mask bit is enough: record 2 matches through NEW_SP.
    EXPECT_EQ(f.goto_prev_index(NEW_SP | NEW_FMT), KIV_OK);
    EXPECT_EQ(current_number(), 2);
    EXPECT_EQ(f.goto_prev_index(USER1), KIV_NOT_FOUND);  // record at time 0 never taken
    EXPECT_EQ(current_number(), 2);
    ASSERT_EQ(f.goto_start(), KIV_OK);
    // From record 0 nothing lies before, and the position stays at 32.
    EXPECT_EQ(f.goto_prev_index(255), KIV_NOT_FOUND);
    EXPECT_EQ(f.position(), 32);
    // Record 1 has no flags, so the full mask 255 next matches record 2.
    EXPECT_EQ(f.goto_next_index(255), KIV_OK);
    EXPECT_EQ(current_number(), 2);
    ASSERT_EQ(f.goto_end(), KIV_OK);
    // At the last record the forward search reports KIV_END rather than KIV_NOT_FOUND.
    EXPECT_EQ(f.goto_next_index(255), KIV_END);
    EXPECT_EQ(current_number(), 5);
}

TEST_F(KivFileNavigationTest, BlanksLandOnTheRecordThatEndsTheSilence) {
    // The only gap of at least 1000 lies between times 40 and 2040. It ends at record 3.
    make({{0, 0}, {20, 0}, {40, 0}, {2040, 0}, {2060, 0}});
    EXPECT_EQ(f.goto_next_blank(1000, nullptr), KIV_OK);
    EXPECT_EQ(current_number(), 3);

    // Starting at the end of a gap searches on from there, silently.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Record 3 already ends the gap, so the search goes on past it, finds nothing, writes nothing
    // to stdout or stderr, and stays on record 3.
    EXPECT_EQ(f.goto_next_blank(1000, nullptr), KIV_NOT_FOUND);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(current_number(), 3);

    ASSERT_EQ(f.goto_end(), KIV_OK);
    // Backwards from record 4 the same gap is found, landing again on the record that ends it.
    EXPECT_EQ(f.goto_prev_blank(1000, nullptr), KIV_OK);
    EXPECT_EQ(current_number(), 3);
    // From record 3, the gap that ends at the current record is not found a second time.
    EXPECT_EQ(f.goto_prev_blank(1000, nullptr), KIV_NOT_FOUND);
    EXPECT_EQ(current_number(), 3);

    // A start time moves there first.
    uint32_t start = 10;
    ASSERT_EQ(f.goto_end(), KIV_OK);
    // With a start time, the file first moves to time 10 (record 1) and searches forward from
    // there, even though it sat at the end.
    EXPECT_EQ(f.goto_next_blank(1000, &start), KIV_OK);
    EXPECT_EQ(current_number(), 3);
    start = 2060;
    // Start 2060 moves to record 4 first, and the search back then finds record 3.
    EXPECT_EQ(f.goto_prev_blank(1000, &start), KIV_OK);
    EXPECT_EQ(current_number(), 3);
    // Smaller gaps are no blanks.
    ASSERT_EQ(f.goto_start(), KIV_OK);
    // No gap reaches 3000, so the position stays on record 0.
    EXPECT_EQ(f.goto_next_blank(3000, nullptr), KIV_NOT_FOUND);
    EXPECT_EQ(current_number(), 0);
}

TEST_F(KivFileNavigationTest, PreviousBlankRightBeforeTheCurrentOneIsFound) {
    // Two gaps one record apart: from the end of the second, the first.
    make({{0, 0}, {20, 0}, {1040, 0}, {2060, 0}, {2070, 0}});
    go(2060);
    // Starting at record 3, which ends the second gap, the previous blank is the first gap, ending
    // at record 2.
    EXPECT_EQ(f.goto_prev_blank(1000, nullptr), KIV_OK);
    EXPECT_EQ(f.current().ts, 1040u);
    EXPECT_EQ(current_number(), 2);
}

TEST_F(KivFileNavigationTest, WriteIndexMarksTheCurrentRecordOnDisk) {
    make({{0, 0}, {100, NEW_TS}, {200, 0}});
    go(100);
    Kiv_Index out;
    // The mark is OR-ed into the current record's flags on disk. out reports the record with its
    // new flags, payload offset 24 (20 + 4 * 1) and length 4.
    EXPECT_EQ(f.write_index(USER3, &out), KIV_OK);
    EXPECT_EQ(out.ts, 100u);
    EXPECT_EQ(out.flags, NEW_TS | USER3);
    EXPECT_EQ(out.offset, 24u);
    EXPECT_EQ(out.len, 4u);
    EXPECT_EQ(current_number(), 1);
    auto recs = records_of(slurp(prefix + ".idx"));
    EXPECT_EQ(recs[1].flags, NEW_TS | USER3);
    // Only the current record is changed.
    EXPECT_EQ(recs[0].flags, 0);
    // Playing on from here delivers the marked record.
    Kiv_Hdr h;
    std::unique_ptr<char[]> data;
    EXPECT_EQ(f.read(&h, &data), KIV_OK);
    EXPECT_EQ(h.flags, NEW_TS | USER3);
}

TEST_F(KivFileNavigationTest, DeleteIndexClearsOnlyTheGivenMarksAtThatTime) {
    make({{0, 0}, {100, USER1 | USER2}, {100, USER1}, {200, USER1}});
    // USER1 is cleared from every record at time 100 (records 1 and 2) and from none at 200. The
    // file then stands on record 1, the first at that time.
    EXPECT_EQ(f.delete_index(100, USER1), KIV_OK);
    EXPECT_EQ(current_number(), 1);
    auto recs = records_of(slurp(prefix + ".idx"));
    EXPECT_EQ(recs[1].flags, USER2);
    EXPECT_EQ(recs[2].flags, 0);
    EXPECT_EQ(recs[3].flags, USER1);
    // current() reflects the cleared mark at once.
    EXPECT_EQ(f.current().flags, USER2);
    // A time without a record deletes nothing.
    EXPECT_EQ(f.delete_index(150, USER1), KIV_NOT_FOUND);
    EXPECT_EQ(records_of(slurp(prefix + ".idx"))[3].flags, USER1);
}

TEST_F(KivFileNavigationTest, DeleteAllIndicesKeepsTheCurrentRecord) {
    make({{0, NEW_TS}, {10, USER1 | NEW_SP}, {20, USER1}, {30, 255}});
    go(20);
    // Second argument 1: the whole file from the start. Only USER1 bits are cleared, so NEW_TS and
    // NEW_SP stay.
    ASSERT_EQ(f.delete_all_indices(USER1, 1), KIV_OK);
    auto recs = records_of(slurp(prefix + ".idx"));
    EXPECT_EQ(recs[0].flags, NEW_TS);
    EXPECT_EQ(recs[1].flags, NEW_SP);
    EXPECT_EQ(recs[2].flags, 0);
    EXPECT_EQ(recs[3].flags, 255 & ~USER1);
    EXPECT_EQ(current_number(), 2);
    // The current record stays record 2 and its cached flags are updated too.
    EXPECT_EQ(f.current().flags, 0);

    // From the current position on only.
    go(10);
    // Argument 0 works from the position, which lies behind current record 1. So only records 2
    // and 3 are changed, and record 1 keeps NEW_SP.
    ASSERT_EQ(f.delete_all_indices(255, 0), KIV_OK);
    recs = records_of(slurp(prefix + ".idx"));
    EXPECT_EQ(recs[0].flags, NEW_TS);
    EXPECT_EQ(recs[1].flags, NEW_SP);
    EXPECT_EQ(recs[3].flags, 0);
    EXPECT_EQ(current_number(), 1);

    // With 1 the remaining flags on records 0 and 1 go as well, and the current record still does
    // not move.
    ASSERT_EQ(f.delete_all_indices(255, 1), KIV_OK);
    for (const auto& r : records_of(slurp(prefix + ".idx"))) EXPECT_EQ(r.flags, 0);
    EXPECT_EQ(current_number(), 1);
}

TEST_F(KivFileNavigationTest, ListingMarksNeverMovesThePlaybackPosition) {
    make({{0, 0}, {10, USER1}, {20, NEW_SP}, {30, USER1 | USER2}, {40, 0}});
    go(20);
    Kiv_Index out;
    std::vector<uint32_t> listed;
    // Argument 1 lists from the start, returning records with any bit of the mask. Records 1 and 3
    // match here.
    int rc = f.get_first_index(&out, USER1 | USER2, 1);
    while (rc == KIV_OK) {
        listed.push_back(out.ts);
        EXPECT_NE(out.flags & (USER1 | USER2), 0);
        EXPECT_EQ(current_number(), 2);
        rc = f.get_next_index(&out);
    }
    EXPECT_EQ(rc, KIV_END);
    EXPECT_EQ(listed, (std::vector<uint32_t>{10, 30}));
    // When the listing ends with KIV_END, out is cleared.
    EXPECT_EQ(out.ts, 0u);
    EXPECT_EQ(out.flags, 0);
    EXPECT_EQ(current_number(), 2);

    // From the current position: the records after the current one.
    ASSERT_EQ(f.get_first_index(&out, 255, 0), KIV_OK);
    EXPECT_EQ(out.ts, 30u);
    EXPECT_EQ(out.offset, 20u + 12);
    EXPECT_EQ(f.get_next_index(&out), KIV_END);

    // No record carries NEW_FMT, so the first call already ends, and out is cleared.
    EXPECT_EQ(f.get_first_index(&out, NEW_FMT, 1), KIV_END);
    EXPECT_EQ(out.ts, 0u);
    EXPECT_EQ(current_number(), 2);
}

TEST_F(KivFileNavigationTest, ReadOnlyRecordingKeepsItsMarks) {
    make({{0, 0}, {10, USER1}, {20, 0}});
    f.close();
    std::string before = slurp(prefix + ".idx");
    // Argument 1 opens read-only, and open reports KIV_READ_ONLY.
    ASSERT_EQ(f.open(prefix, 1), KIV_READ_ONLY);
    go(10);
    Kiv_Index out;
    // Every changing call is refused with KIV_NO_WRITE_PERM, and the current record stays.
    EXPECT_EQ(f.write_index(USER2, &out), KIV_NO_WRITE_PERM);
    EXPECT_EQ(f.delete_index(10, USER1), KIV_NO_WRITE_PERM);
    EXPECT_EQ(f.delete_all_indices(255, 1), KIV_NO_WRITE_PERM);
    Kiv_Hdr h = hdr(30, KIV_CH_DATA, 0, 4);
    EXPECT_EQ(f.write(&h, "abcd"), KIV_NO_WRITE_PERM);
    EXPECT_EQ(current_number(), 1);
    f.close();
    // The index file is byte for byte as before.
    EXPECT_EQ(slurp(prefix + ".idx"), before);
}

// The progress report of a long delete_all_indices runs after each record;
// what it does may close the file, or destroy it.
TEST(KivFileEventsTest, ProgressDuringDeleteAllIndicesMayCloseOrDestroyTheFile) {
    // Runs once closing the file from inside the report and once destroying it.
    for (bool destroy : {false, true}) {
        TempDir dir;
        auto f = std::make_unique<KivFile>(0);
        ASSERT_EQ(f->open(dir / "m", 0), KIV_READ_WRITE);
        for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(put(*f, hdr(i, KIV_CH_DATA, USER1, 0), i), KIV_OK);
        ASSERT_EQ(f->goto_start(), KIV_OK);
        int ran = 0;
        // raw keeps the address for the call, since f may be reset while delete_all_indices is
        // still running.
        KivFile* raw = f.get();
        auto progress = [&] {
            // Only the first report acts; any later ones are counted and ignored.
            if (++ran > 1) return;
            if (destroy) {
                f.reset();
            } else {
                f->close();
            }
        };
        // The scan notices the closed file after the first report and returns KIV_NOT_OPEN.
        EXPECT_EQ(raw->delete_all_indices(USER1, 1, progress), KIV_NOT_OPEN) << destroy;
        // ran == 1 shows no further report came after the file was closed.
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(f == nullptr, destroy);
        // The record scanned before the report was cleared and written.
        auto recs = records_of(slurp(dir / "m.idx"));
        ASSERT_EQ(recs.size(), 1000u);
        EXPECT_EQ(recs[0].flags, 0);
        // Record 1 was never reached, so it keeps its mark.
        EXPECT_EQ(recs[1].flags, USER1);
    }
}

// The progress report runs once per record scanned; without one the scan
// runs through.
TEST(KivFileEventsTest, ProgressRunsOncePerRecordScanned) {
    TempDir dir;
    KivFile f(0);
    ASSERT_EQ(f.open(dir / "m", 0), KIV_READ_WRITE);
    // Odd-numbered records carry USER1. Payloads are empty.
    for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(put(f, hdr(i, KIV_CH_DATA, i % 2 ? USER1 : 0, 0), i), KIV_OK);
    int ran = 0;
    // With 1 the scan covers all 50 records from the start, wherever the position is after
    // writing.
    ASSERT_EQ(f.delete_all_indices(USER1, 1, [&] { ++ran; }), KIV_OK);
    EXPECT_EQ(ran, 50);
    for (const auto& r : records_of(slurp(dir / "m.idx"))) EXPECT_EQ(r.flags & USER1, 0);
}

// set_index takes the time of a mark with nothing queued from its caller.
class KivFileSetIndexTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(KivFileSetIndexTest, MarkWithEmptyQueueGoesOntoTheNextPacket) {
    // With 100 passed to the constructor, packets put out of time order are stored sorted, as the
    // next test shows.
    KivFile f(100);
    ASSERT_EQ(f.open(dir / "m", 0), KIV_READ_WRITE);
    Kiv_Index out;
    // Nothing is queued, so the mark keeps the given time. offset, len and channel are 0, as no
    // packet exists yet.
    ASSERT_EQ(f.set_index(USER1, 12345, &out), KIV_OK);
    EXPECT_EQ(out.ts, 12345u);
    EXPECT_EQ(out.flags, USER1);
    EXPECT_EQ(out.offset, 0u);
    EXPECT_EQ(out.len, 0u);
    EXPECT_EQ(out.channel, 0);
    // A later mark takes the later time given.
    ASSERT_EQ(f.set_index(USER4, 20750, &out), KIV_OK);
    EXPECT_EQ(out.ts, 20750u);
    // Pending marks add up; out shows all of them.
    EXPECT_EQ(out.flags, USER1 | USER4);  // all pending marks

    ASSERT_EQ(put(f, hdr(20800, KIV_CH_DATA, NEW_TS, 4), 1), KIV_OK);
    ASSERT_EQ(put(f, hdr(20900, KIV_CH_DATA, 0, 4), 2), KIV_OK);
    ASSERT_EQ(f.close(), KIV_OK);
    auto recs = records_of(slurp(dir / "m.idx"));
    ASSERT_EQ(recs.size(), 2u);
    // Both marks land on the first packet written after them, added to its own NEW_TS. The second
    // packet gets none.
    EXPECT_EQ(recs[0].flags, NEW_TS | USER1 | USER4);
    EXPECT_EQ(recs[1].flags, 0);
}

TEST_F(KivFileSetIndexTest, MarkWhilePacketsAreQueuedGoesOntoTheOldest) {
    KivFile f(100);
    ASSERT_EQ(f.open(dir / "m", 0), KIV_READ_WRITE);
    // Put out of order: 300, then 100, then 200.
    ASSERT_EQ(put(f, hdr(300, KIV_CH_DATA, 0, 4), 1), KIV_OK);
    ASSERT_EQ(put(f, hdr(100, KIV_CH_DATA, NEW_SP, 4), 2), KIV_OK);
    ASSERT_EQ(put(f, hdr(200, KIV_CH_DATA, 0, 4), 3), KIV_OK);
    Kiv_Index out;
    // With packets queued, the given time 99999 is not used. The mark goes onto the queued packet
    // with the lowest time stamp (100) and adds to its NEW_SP.
    ASSERT_EQ(f.set_index(USER5, 99999, &out), KIV_OK);
    EXPECT_EQ(out.ts, 100u);
    EXPECT_EQ(out.flags, NEW_SP | USER5);
    ASSERT_EQ(f.close(), KIV_OK);
    auto recs = records_of(slurp(dir / "m.idx"));
    // The files hold the packets sorted by time, with the mark on the first.
    ASSERT_EQ(stamps(recs), (std::vector<uint32_t>{100, 200, 300}));
    EXPECT_EQ(recs[0].flags, NEW_SP | USER5);
    EXPECT_EQ(recs[1].flags, 0);
}

}  // namespace
