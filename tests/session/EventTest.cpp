// The session's reactions to the events its media report.

#include "tests/session/SessionTestSupport.h"

namespace session_test {
namespace {

// Both media play the same three-unit recording "a" (stamps 0, 1000 and 2000 ms) to different
// groups, so the tests can send events for medium 1 and medium 2 separately while the session
// length stays 2000.
class EventTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        write_recording(prefix("a"), {{0, "0"}, {1000, "1"}, {2000, "2"}});
        make_session();
        add_medium("a", "224.2.4.1", test_port(), 1);
        add_medium("a", "224.2.4.2", test_port(), 1);
    }
};

TEST_F(EventTest, UnknownEventIsLoggedAndChangesNothing) {
    // Moving to 1000 first gives a position other than the start, so the test can show that the
    // unknown event leaves it where it was.
    ASSERT_EQ(session->goto_ts(1000), 1);
    clear_log();
    testing::internal::CaptureStderr();
    // Code 7 is not one the handler acts on: it only writes the line checked below to stderr, with
    // the number it received.
    session->event_hdlr(1, static_cast<media_rcs>(7), 1234);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "MBoneSession::event_hdlr(): unknown event (7).\n");
    EXPECT_EQ(session->get_position(), 1000u);
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
    EXPECT_TRUE(messages().empty());
}

TEST_F(EventTest, TimeEventMovesThePositionAndExtendsTheLength) {
    // 1500 lies inside the 2000 ms length, so only the position moves; 2500 lies beyond it, so the
    // length grows to 2500 and the session clock follows.
    session->event_hdlr(1, MRC_TIME, 1500);
    EXPECT_EQ(session->get_position(), 1500u);
    EXPECT_EQ(session->get_length(), 2000u);
    session->event_hdlr(1, MRC_TIME, 2500);
    EXPECT_EQ(session->get_position(), 2500u);
    EXPECT_EQ(session->get_length(), 2500u);
    EXPECT_DOUBLE_EQ(clock().get_time(), 2500.0);
}

TEST_F(EventTest, StartOfFileAndDeletionCountActiveMediaDown) {
    ASSERT_EQ(session->play(1.0f), 1);
    ASSERT_EQ(session->get_active_media(), 2);
    // Start-of-file and deletion each lower the active count by one; the second deletion at 0
    // shows the count stops there.
    session->event_hdlr(1, MRC_START_OF_FILE, 0);
    EXPECT_EQ(session->get_active_media(), 1);
    session->event_hdlr(1, MRC_DELETED, 0);
    EXPECT_EQ(session->get_active_media(), 0);
    session->event_hdlr(1, MRC_DELETED, 0);
    EXPECT_EQ(session->get_active_media(), 0);
    session->stop();
}

TEST_F(EventTest, EndOfFileOfTheLastActiveMediumEndsTheSession) {
    ASSERT_EQ(session->play(1.0f), 1);
    clear_log();
    // With two media playing, the first end of file leaves one active, so the session keeps
    // playing; only the second stops it at the length, 2000.
    session->event_hdlr(1, MRC_END_OF_FILE, 0);
    EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
    session->event_hdlr(2, MRC_END_OF_FILE, 0);
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
    EXPECT_EQ(session->get_position(), 2000u);
    EXPECT_TRUE(shown("End of session reached."));
    EXPECT_EQ(buttons(), "{release_button {}}");
}

TEST_F(EventTest, EndOfFileInLoopModeStartsAgain) {
    settings.loop = 1;
    ASSERT_EQ(session->play(1.0f), 1);
    session->event_hdlr(1, MRC_END_OF_FILE, 0);
    session->event_hdlr(2, MRC_END_OF_FILE, 0);
    EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
    // The new round starts from the event loop, not inside the handler.
    EXPECT_EQ(session->get_active_media(), 0);
    // Both media ended inside the handlers above, so the count is 0 until the event loop runs the
    // restart that brings both back.
    ASSERT_TRUE(pump_until([&] { return session->get_active_media() == 2; }));
    EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
    EXPECT_FALSE(shown("End of session reached."));
    session->stop();
}

TEST_F(EventTest, FailureReleasesTheButtonAndStops) {
    ASSERT_EQ(session->play(1.0f), 1);
    clear_log();
    // A failure reported by a single medium is enough to stop the whole session.
    session->event_hdlr(1, MRC_FAILED, 0);
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
    EXPECT_EQ(buttons(), "{release_button {}}");
}

TEST_F(EventTest, FirstDataOutsideARecordingIsIgnored) {
    // No recording is running, so first data does not mark one as started, and the record time-out
    // does not change the stopped state.
    session->event_hdlr(1, MRC_FIRST_DATA, 0);
    EXPECT_EQ(session->get_recording_started(), 0);
    EXPECT_FALSE(shown("Received first data, recording started..."));
    session->event_hdlr(1, MRC_REC_TIMEOUT, 0);
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
}

}  // namespace
}  // namespace session_test
