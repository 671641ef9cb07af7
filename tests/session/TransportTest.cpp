// Transport operations of the session controller apart from the pacing:
// result codes, fast forward and rewind steps, positioning, queries, media
// numbers outside the list.

#include "tests/session/SessionTestSupport.h"

namespace session_test {
namespace {

// Fixture whose helper writes a recording named "a", builds a fresh session and adds it as the
// only medium, so that medium is number 1.
class TransportTest : public SessionTest {
protected:
    // One medium with units every 100 ms up to `length`.
    void one_medium(uint32_t length, const char* group = "224.2.1.1") {
        std::vector<Unit> units;
        // Units sit at every multiple of 100 from 0 through `length`, each carrying its own stamp
        // as text; for 500 that is six units, 0 to 500, so the medium's length reads 500.
        for (uint32_t t = 0; t <= length; t += 100) units.push_back({t, std::to_string(t)});
        write_recording(prefix("a"), units);
        make_session();
        add_medium("a", group, test_port());
    }
};

// A session built with no medium added must answer 0 to every transport call and query, and stay
// stopped.
TEST_F(TransportTest, WithoutMediaEveryOperationAnswersNoMedia) {
    make_session();
    EXPECT_EQ(session->play(1.0f), 0);
    EXPECT_EQ(session->rec(0), 0);
    EXPECT_EQ(session->stop(), 0);
    EXPECT_EQ(session->ff(25), 0);
    EXPECT_EQ(session->rew(25), 0);
    EXPECT_EQ(session->goto_start(), 0);
    EXPECT_EQ(session->goto_end(), 0);
    EXPECT_EQ(session->goto_ts(10), 0);
    EXPECT_EQ(session->goto_index(1, 1, 255), 0);
    EXPECT_EQ(session->goto_blank(1, 1, 1000), 0);
    EXPECT_EQ(session->is_writable(), 0);
    EXPECT_EQ(session->get_session_ts(), 0u);
    EXPECT_EQ(session->get_session_length(), 0u);
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
}

// With one medium, only numbers 0 and 1 are valid; 2, 3, 7, 9 and -1 must all be refused with 0,
// an empty string or null.
TEST_F(TransportTest, MediumNumbersBeyondTheListAreNoSuchMedium) {
    one_medium(500);
    EXPECT_EQ(session->get_media_ts(2), 0u);
    EXPECT_EQ(session->get_media_length(7), 0u);
    EXPECT_EQ(session->get_media_length(1), 500u);
    EXPECT_EQ(session->set_mute_media(2, 1), 0);
    EXPECT_EQ(session->set_index(2, USER1), "");
    EXPECT_EQ(session->delete_index(2, 0, USER1), 0);
    EXPECT_EQ(session->delete_all_indices(9, USER1, 1), 0);
    EXPECT_EQ(session->get_first_index(3, 255, 1), "");
    EXPECT_EQ(session->goto_index(1, 2, 255), 0);
    EXPECT_EQ(session->goto_blank(-1, 2, 10), 0);
    EXPECT_EQ(session->media(-1), nullptr);
    EXPECT_EQ(session->media(2), nullptr);
    // 0 and 1 both select the first medium.
    EXPECT_EQ(session->media(0), session->media(1));
    // Medium 4 does not exist, so asking to skip blanks on it leaves no blank medium selected.
    session->set_auto_blank(4, 5000);
    EXPECT_EQ(session->get_blank_media(), nullptr);
    // Medium 0 switches skipping off; the threshold is kept all the same.
    session->set_auto_blank(0, 5000);
    EXPECT_EQ(session->get_blank_media(), nullptr);
    EXPECT_EQ(session->get_blank_threshold(), 5000u);
    // Deleting the session forgets the blank medium with the media.
    session->set_auto_blank(1, 5000);
    EXPECT_EQ(session->get_blank_media(), session->media(1));
    session->del_session();
    EXPECT_EQ(session->get_blank_media(), nullptr);
    EXPECT_EQ(session->set_mute_media(1, 1), 0);
}

// Loop mode with a single unit stamped 100: play waits 100 ms for it, and each later round must
// wait the same 100 ms instead of replaying at once.
TEST_F(TransportTest, LoopModeOnAShortRecordingWaitsForItsEndEachRound) {
    // One record at 100 ms: each round of the loop takes the recording's
    // length on the clock instead of restarting at once, over and over.
    settings.loop = 1;
    write_recording(prefix("a"), {{100, "only"}});
    make_session();
    const int port = test_port();
    Receiver rx(port, {"224.2.1.9"});
    add_medium("a", "224.2.1.9", port, 1);
    ASSERT_EQ(session->get_length(), 100u);
    ASSERT_EQ(session->play(1.0f), 1);
    EXPECT_EQ(session->last_wait_ms(), 100);
    EXPECT_TRUE(rx.drain().empty());
    for (std::size_t round = 1; round <= 3; ++round) {
        // Moving the test clock by 100 ms makes the next unit due; each round expects the received
        // count to equal the round number.
        advance(100);
        ASSERT_TRUE(pump_until([&] { return rx.drain().size() == round; })) << round;
        EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
        // The next round starts from the event loop and waits for its unit.
        ASSERT_TRUE(pump_until([&] { return session->last_wait_ms() == 100; })) << round;
        // Running only the ready events, without moving the clock, checks that no extra unit goes
        // out before the next advance.
        pump_ready();
        EXPECT_EQ(rx.drain().size(), round);
    }
    session->stop();
}

TEST_F(TransportTest, PlayKeepsOrStoresTheSpeed) {
    one_medium(500);
    ASSERT_EQ(session->play(2.0f), 1);
    EXPECT_FLOAT_EQ(session->get_speed(), 2.0f);
    // While playing a new speed is only stored.
    EXPECT_EQ(session->play(0.5f), 1);
    EXPECT_FLOAT_EQ(session->get_speed(), 0.5f);
    EXPECT_EQ(session->last_wait_ms(), 50);
    session->stop();
    // A zero factor is not a speed either, so the stored 0.5 stays.
    ASSERT_EQ(session->play(0.0f), 1);
    EXPECT_FLOAT_EQ(session->get_speed(), 0.5f);
    session->stop();
    // Negative or non-finite factors are not speeds.
    ASSERT_EQ(session->play(-2.0f), 1);
    EXPECT_FLOAT_EQ(session->get_speed(), 0.5f);
    session->stop();
}

// After goto_end, play returns 4 with no message while loop mode is off; with loop mode on it
// restarts from a position before the end.
TEST_F(TransportTest, PlayAtTheEndDependsOnLoopMode) {
    one_medium(500);
    session->goto_end();
    clear_log();
    EXPECT_EQ(session->play(1.0f), 4);
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
    EXPECT_TRUE(messages().empty());

    settings.loop = 1;
    EXPECT_EQ(session->play(1.0f), 1);
    EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
    EXPECT_LT(session->get_position(), 500u);
    session->stop();
}

TEST_F(TransportTest, EmptyMediaHaveNothingToPlay) {
    make_session();
    // No recording named "empty" is written first, so the medium has length 0.
    add_medium("empty", "224.2.1.2", test_port());
    ASSERT_EQ(session->get_length(), 0u);
    EXPECT_EQ(session->play(1.0f), 4);
    EXPECT_TRUE(messages().empty());
    // Loop mode cannot restart a session of length 0.
    settings.loop = 1;
    EXPECT_EQ(session->play(1.0f), 4);
    EXPECT_TRUE(shown("Nothing to play."));
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
}

// ff(25) moves 25 × 25 = 625 ms per step, with 25 ms between steps. From 0 the first step reaches
// 625. The next step would pass 1000, so it stops at 1000, shows the end message and keeps
// forwarding as the old state.
TEST_F(TransportTest, FastForwardStepsFactorTimes25MsAndStopsAtTheEnd) {
    one_medium(1000);
    ASSERT_EQ(session->ff(25), 1);
    EXPECT_EQ(session->get_state(), MEDIA_FORWARDING);
    EXPECT_EQ(session->last_wait_ms(), 25);
    ASSERT_TRUE(pump_until([&] { return session->get_position() != 0; }));
    EXPECT_EQ(session->get_position(), 625u);
    EXPECT_EQ(session->get_state(), MEDIA_FORWARDING);
    ASSERT_TRUE(pump_until([&] { return session->get_state() == MEDIA_STOPPED; }));
    EXPECT_EQ(session->get_position(), 1000u);
    EXPECT_TRUE(shown("End of session reached."));
    EXPECT_EQ(session->get_old_state(), MEDIA_FORWARDING);
    EXPECT_EQ(session->get_media_ts(1), 1000u);
}

// From 400, one step back of 625 ms would go below 0, so rewinding stops at 0 and shows the begin
// message.
TEST_F(TransportTest, RewindBelowOneStepStopsAtTheBeginning) {
    one_medium(1000);
    ASSERT_EQ(session->goto_ts(400), 1);
    ASSERT_EQ(session->rew(25), 1);
    EXPECT_EQ(session->get_state(), MEDIA_REWINDING);
    ASSERT_TRUE(pump_until([&] { return session->get_state() == MEDIA_STOPPED; }));
    EXPECT_EQ(session->get_position(), 0u);
    EXPECT_TRUE(shown("Begin of session reached."));
    EXPECT_EQ(session->get_media_ts(1), 0u);
}

// ff(10) steps 250 ms at a time, so stopping after reaching 500 leaves the position at 250 or
// more.
TEST_F(TransportTest, StoppingAFastOperationMovesTheFiles) {
    one_medium(5000);
    ASSERT_EQ(session->ff(10), 1);
    ASSERT_TRUE(pump_until([&] { return session->get_position() >= 500; }));
    ASSERT_EQ(session->stop(), 1);
    const unsigned p = session->get_position();
    EXPECT_GE(p, 250u);
    // The medium's file follows the position (the next unit at or after it).
    EXPECT_GE(session->get_media_ts(1), p);
    EXPECT_LT(session->get_media_ts(1), p + 100);
    // Fast forward while rewinding: stop, then forward with the stored factor.
    ASSERT_EQ(session->rew(5), 1);
    EXPECT_EQ(session->ff(50), 1);
    EXPECT_EQ(session->get_state(), MEDIA_FORWARDING);
    EXPECT_EQ(session->get_ff_rew_factor(), 5);
    session->stop();
}

TEST_F(TransportTest, GotoMovesEveryMediumAndBeyondTheLengthMeansTheEnd) {
    // The session length is the longest medium, 3000 from "b". At 1200, "a"'s next unit is at 2000
    // and "b"'s at 1500. A target beyond 3000 lands at 3000.
    write_recording(prefix("a"), {{0, "a0"}, {1000, "a1"}, {2000, "a2"}});
    write_recording(prefix("b"), {{0, "b0"}, {500, "b1"}, {1500, "b2"}, {3000, "b3"}});
    make_session();
    add_medium("a", "224.2.1.3", test_port());
    add_medium("b", "224.2.1.4", test_port());
    EXPECT_EQ(session->get_length(), 3000u);
    EXPECT_EQ(session->goto_ts(1200), 1);
    EXPECT_EQ(session->get_position(), 1200u);
    EXPECT_EQ(session->get_media_ts(1), 2000u);
    EXPECT_EQ(session->get_media_ts(2), 1500u);
    EXPECT_EQ(session->goto_ts(99999), 1);
    EXPECT_EQ(session->get_position(), 3000u);
    EXPECT_EQ(session->goto_start(), 1);
    EXPECT_EQ(session->get_position(), 0u);
    EXPECT_EQ(session->get_media_ts(2), 0u);
}

// With "a" moved to 5000 and "b" to 3000, the session stamp is the larger one, 5000.
TEST_F(TransportTest, SessionTimeStampIsTheFurthestMediumNotAtItsEnd) {
    write_recording(prefix("a"), {{0, "a"}, {5000, "a"}, {9000, "a"}});
    write_recording(prefix("b"), {{0, "b"}, {3000, "b"}, {8000, "b"}});
    make_session();
    add_medium("a", "224.2.1.5", test_port());
    add_medium("b", "224.2.1.6", test_port());
    ASSERT_EQ(session->media(1)->goto_ts(5000), MRC_OK);
    ASSERT_EQ(session->media(2)->goto_ts(3000), MRC_OK);
    EXPECT_EQ(session->get_session_ts(), 5000u);
    session->goto_end();
    // Both at their ends: the session stands at its end, the longest
    // medium's length, not at the end of whichever medium is listed last.
    EXPECT_EQ(session->get_session_ts(), 9000u);
    EXPECT_EQ(session->get_session_ts(), session->get_session_length());
}

// A 500 ms recording starts at position 0, not at its end, so rec(0) returns 2 and shows exactly
// one error alert.
TEST_F(TransportTest, RecordingIsRefusedUnlessAtTheEndOrWritable) {
    one_medium(500);
    clear_log();
    EXPECT_EQ(session->rec(0), 2);
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0].kind, "error");
    EXPECT_EQ(alert_text(0), "Recording can only be started\nat the end of the session.");

    write_recording(prefix("ro"), {{0, "0"}});
    make_session();
    // The fourth argument marks this medium read-only, so the session is not writable; both rec
    // and set_rec_enabled return 8.
    add_medium("ro", "224.2.1.7", test_port(), 1);
    EXPECT_EQ(session->is_writable(), 0);
    EXPECT_EQ(session->rec(0), 8);
    EXPECT_EQ(session->set_rec_enabled(1), 8);
}

TEST_F(TransportTest, RecordingEnabledIsShownOnlyOnChange) {
    // Recording starts disabled through the settings, so only the first enable changes state and
    // shows a message; the repeated enable returns 1 silently.
    settings.rec = 0;
    one_medium(100);
    EXPECT_EQ(session->set_rec_enabled(1), 1);
    EXPECT_EQ(session->set_rec_enabled(1), 1);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Recording enabled."}));
    // Disabling passes down to the medium, whose own rec_enabled then reads 0.
    EXPECT_EQ(session->set_rec_enabled(0), 1);
    EXPECT_TRUE(shown("Recording disabled."));
    EXPECT_EQ(session->media(1)->rec_enabled(), 0);
}

}  // namespace
}  // namespace session_test
