// Index marks and blank gaps through the session: listing, setting while
// playing, deleting, jumps that move every medium.

#include "tests/session/SessionTestSupport.h"

namespace session_test {
namespace {

// Passes this file's group prefix to the shared marked_session, whose marks the listing and jump
// tests below rely on.
class IndexTest : public SessionTest {
protected:
    void marked_session() { SessionTest::marked_session("224.2.5"); }
};

TEST_F(IndexTest, Idx2strListsTheKindsOfRecordAndMaskInTheirOrder) {
    Kiv_Index idx;
    idx.ts = 3723000;
    idx.flags = NEW_SP | USER2;
    // One quoted entry is made for each bit set in both the flags and the mask: stamp, bit value,
    // h:m:s, name. 3723000 ms is 3723 s, so 1 h 2 min 3 s, shown as 01:02:03.
    EXPECT_EQ(MBoneSession::idx2str(idx, 255),
              "\"3723000 16 01:02:03 USER-INDEX (2)\" \"3723000 2 01:02:03 NEW-SPEAKER\" ");
    EXPECT_EQ(MBoneSession::idx2str(idx, NEW_SP), "\"3723000 2 01:02:03 NEW-SPEAKER\" ");
    // USER1 is not among the flags, so the mask selects nothing and the text is empty.
    EXPECT_EQ(MBoneSession::idx2str(idx, USER1), "");
    idx.flags = 0;
    EXPECT_EQ(MBoneSession::idx2str(idx, 255), "");
    // All eight kinds, hours beyond 99 unbounded.
    idx.ts = 360000000;
    idx.flags = 255;
    // 360000000 ms is 100 hours, shown as 100 with no cap; the order is user marks 1 to 5, then
    // format, speaker and sync unit.
    EXPECT_EQ(MBoneSession::idx2str(idx, 255),
              "\"360000000 8 100:00:00 USER-INDEX (1)\" \"360000000 16 100:00:00 USER-INDEX (2)\" "
              "\"360000000 32 100:00:00 USER-INDEX (3)\" \"360000000 64 100:00:00 USER-INDEX (4)\" "
              "\"360000000 128 100:00:00 USER-INDEX (5)\" \"360000000 4 100:00:00 NEW-FORMAT\" "
              "\"360000000 2 100:00:00 NEW-SPEAKER\" \"360000000 1 100:00:00 NEW-SYNC-UNIT\" ");
}

TEST_F(IndexTest, ListingReturnsEveryMarkedRecordThenEmptyText) {
    marked_session();
    // get_first_index starts a listing for medium 1, and get_next_index continues from it until it
    // returns empty text; medium 0 gives empty text at once.
    EXPECT_EQ(session->get_first_index(1, USER1, 1), "\"1000 8 00:00:01 USER-INDEX (1)\" ");
    EXPECT_EQ(session->get_next_index(1, USER1), "\"3000 8 00:00:03 USER-INDEX (1)\" ");
    EXPECT_EQ(session->get_next_index(1, USER1), "");
    EXPECT_EQ(session->get_first_index(0, USER1, 1), "");
    // Listing never moves the session.
    EXPECT_EQ(session->get_media_ts(1), 0u);
}

TEST_F(IndexTest, JumpsToMarksMoveEveryMediumAndStopAtTheEnds) {
    marked_session();
    // Each forward jump goes to the next USER1 mark: 1000, then 3000, and medium 2 moves with the
    // session. Past the last mark the call returns 9 and the position is 5000.
    EXPECT_EQ(session->goto_index(1, 1, USER1), 1);
    EXPECT_EQ(session->get_position(), 1000u);
    EXPECT_EQ(session->get_media_ts(2), 1500u);
    EXPECT_TRUE(shown("Jumped to index."));
    EXPECT_EQ(session->goto_index(1, 1, USER1), 1);
    EXPECT_EQ(session->get_position(), 3000u);
    clear_log();
    EXPECT_EQ(session->goto_index(1, 1, USER1), 9);
    EXPECT_TRUE(shown("Index not found."));
    EXPECT_EQ(session->get_position(), 5000u);

    // Backward jumps over USER2 go to 3000, then return 9 when no mark is left, with every medium
    // back at 0.
    EXPECT_EQ(session->goto_index(-1, 1, USER2), 1);
    EXPECT_EQ(session->get_position(), 3000u);
    EXPECT_EQ(session->goto_index(-1, 1, USER2), 9);
    EXPECT_EQ(session->get_position(), 0u);
    EXPECT_EQ(session->get_media_ts(2), 0u);
}

TEST_F(IndexTest, BlankJumpsShowTheSecondsJumpedBothWays) {
    // The stamps leave two gaps of 12000 ms (40 to 12040 and 12060 to 24060), well over the 1000
    // ms limit passed to goto_blank.
    write_recording(prefix("a"), {{0, "0"}, {20, "1"}, {40, "2"}, {12040, "3"}, {12060, "4"}, {24060, "5"},
                                  {24080, "6"}});
    make_session();
    add_medium("a", "224.2.5.3", test_port());
    // From 0, the first gap ends at 12040, so 12 whole seconds are shown.
    EXPECT_EQ(session->goto_blank(1, 1, 1000), 1);
    EXPECT_EQ(session->get_position(), 12040u);
    EXPECT_TRUE(shown("Blank skiped 12 secs."));
    session->goto_end();
    clear_log();
    // From the end, the first backward jump lands at the later gap and the second at 12040; the
    // message reports the seconds as negative.
    ASSERT_EQ(session->goto_blank(-1, 1, 1000), 1);
    ASSERT_EQ(session->goto_blank(-1, 1, 1000), 1);
    EXPECT_EQ(session->get_position(), 12040u);
    EXPECT_TRUE(shown("Blank skiped -12 secs.")) << testing::PrintToString(messages());
    clear_log();
    // With no gap left before 12040, the call returns 9 and leaves the position at 0.
    EXPECT_EQ(session->goto_blank(-1, 1, 1000), 9);
    EXPECT_TRUE(shown("No more blank gaps found."));
    EXPECT_EQ(session->get_position(), 0u);
}

TEST_F(IndexTest, MarksAreSetWhilePlaying) {
    marked_session();
    ASSERT_EQ(session->play(1.0f), 1);
    // The mark is set 1200 ms into playback. Only its bit (32) and name are checked, and after the
    // stop the listing must give back the same text.
    advance(1200);
    const std::string text = session->set_index(1, USER3);
    EXPECT_NE(text.find(" 32 "), std::string::npos) << text;
    EXPECT_NE(text.find("USER-INDEX (3)"), std::string::npos) << text;
    session->stop();
    EXPECT_EQ(session->get_first_index(1, USER3, 1), text);
}

TEST_F(IndexTest, DeletingMarksNeedsTheStoppedState) {
    marked_session();
    // Medium 0 returns 0 without an alert. While playing, deleting returns 2 and raises exactly
    // one alert.
    EXPECT_EQ(session->delete_index(0, 1000, USER1), 0);
    EXPECT_TRUE(alerts().empty());
    ASSERT_EQ(session->play(1.0f), 1);
    EXPECT_EQ(session->delete_index(1, 1000, USER1), 2);
    EXPECT_EQ(alerts().size(), 1u);
    session->stop();

    // Once stopped, the 1000 mark goes and the 3000 one stays; mask 255 then clears every kind.
    EXPECT_EQ(session->delete_index(1, 1000, USER1), 1);
    EXPECT_EQ(session->get_first_index(1, USER1, 1), "\"3000 8 00:00:03 USER-INDEX (1)\" ");
    EXPECT_EQ(session->delete_all_indices(1, 255, 0), 1);
    EXPECT_EQ(session->get_first_index(1, 255, 1), "");
}

// A window event queued before deleting every mark runs during the scan: the
// window stays alive while the file layer works.
struct CountedWindowEvent {
    // The Tcl_Event header must come first, so that the Tcl_Event pointer the loop passes back can
    // be cast to this struct.
    Tcl_Event header;
    int* ran;
};

int counted_window_event(Tcl_Event* ev, int flags) {
    // Returning 0 leaves the event queued when window events are not being serviced; returning 1
    // tells Tcl it is handled and may be freed.
    if (!(flags & TCL_WINDOW_EVENTS)) return 0;
    ++*reinterpret_cast<CountedWindowEvent*>(ev)->ran;
    return 1;
}

TEST_F(IndexTest, WindowEventsRunWhileEveryMarkIsDeleted) {
    marked_session();
    int ran = 0;
    // The event comes from Tcl_Alloc because Tcl frees it once the handler returns 1.
    auto* ev = reinterpret_cast<CountedWindowEvent*>(Tcl_Alloc(sizeof(CountedWindowEvent)));
    ev->header.proc = counted_window_event;
    ev->ran = &ran;
    Tcl_QueueEvent(&ev->header, TCL_QUEUE_TAIL);
    EXPECT_EQ(session->delete_all_indices(1, 255, 0), 1);
    // ran being 1 shows that window events were serviced while delete_all_indices ran.
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(session->get_first_index(1, 255, 1), "");
}

}  // namespace
}  // namespace session_test
