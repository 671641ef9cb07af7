// The kiv_ctrl command: every subcommand's result words and errors, button
// feedback, the goto and index forms, resuming after positioning.

#include "tests/script/ScriptSessionTestSupport.h"

namespace session_test {
namespace {

// Fixture for the kiv_ctrl tests: every test starts from the session that marked_session builds,
// so the lengths, index marks and positions the cases expect all come from that setup.
class KivCtrlTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Returns early when the base SetUp already failed fatally, so no session is built on a
        // half-prepared fixture.
        if (HasFatalFailure()) return;
        marked_session("224.2.6");
    }
    // Runs a kiv_ctrl command: "ok <result>" or "error <result>".
    static std::string run(const std::string& command) {
        // The command runs at global level, so variable names in it resolve to globals whatever
        // proc frame is active; the length -1 reads the string up to its terminating NUL.
        int rc = Tcl_EvalEx(testing_support::interp(), command.c_str(), -1, TCL_EVAL_GLOBAL);
        // Success and failure both become one comparable string: a failing "kiv_ctrl foo" gives
        // "error " plus its message, and an empty successful result gives "ok " with the trailing
        // space kept, which is why many expected values end in a space.
        return std::string(rc == TCL_OK ? "ok " : "error ") + Tcl_GetStringResult(testing_support::interp());
    }
};

// One command and the exact string run() must return for it.
struct Case {
    const char* command;
    const char* expected;
};

TEST_F(KivCtrlTest, ResultWordsOfTheSimpleSubcommands) {
    // The cases run in order against one session and depend on one another: set_rec_disabled
    // changes the next get_rec_enabled, deleting the mark at 1000 makes get_first answer the mark
    // at 3000, delete_all empties the list, and after "kiv_ctrl delete" get_length answers 0 and
    // play answers error.
    const Case cases[] = {
        {"kiv_ctrl get_length", "ok 5000"},
        {"kiv_ctrl get_length 2", "ok 3500"},
        {"kiv_ctrl get_length 9", "ok 0"},
        {"kiv_ctrl get_length x", "ok 5000"},
        {"kiv_ctrl get_ts", "ok 0"},
        {"kiv_ctrl get_ts 2", "ok 0"},
        {"kiv_ctrl is_writable", "ok 1"},
        {"kiv_ctrl get_rec_enabled", "ok 1"},
        {"kiv_ctrl set_rec_disabled", "ok 0"},
        {"kiv_ctrl get_rec_enabled", "ok 0"},
        {"kiv_ctrl set_rec_enabled", "ok 1"},
        {"kiv_ctrl set_auto_blank_skip", "ok "},
        {"kiv_ctrl set_auto_blank_skip 1 3000", "ok 1"},
        {"kiv_ctrl set_auto_blank_skip 1", "ok 1"},
        {"kiv_ctrl no_auto_blank_skip", "ok 1"},
        {"kiv_ctrl set_rec_timeout", "ok "},
        {"kiv_ctrl set_rec_timeout 5", "ok 1"},
        {"kiv_ctrl set_ttl_warning", "ok "},
        {"kiv_ctrl set_ttl_warning 1", "ok 1"},
        {"kiv_ctrl set_ff_rew_factor 50", "ok 1"},
        {"kiv_ctrl set_ff_rew_factor", "ok 1"},
        {"kiv_ctrl speed", "ok "},
        {"kiv_ctrl speed 1 2", "ok "},
        {"kiv_ctrl get_error", "ok "},
        {"kiv_ctrl mute_media", "ok "},
        {"kiv_ctrl mute_media 1", "ok 0"},
        {"kiv_ctrl unmute_media 1", "ok 0"},
        {"kiv_ctrl mute_media 5", "ok 1"},
        {"kiv_ctrl unmute_media 5", "ok 1"},
        {"kiv_ctrl goto", "ok "},
        {"kiv_ctrl goto ts", "ok "},
        {"kiv_ctrl goto prev_index 1", "ok 0"},
        {"kiv_ctrl goto next_index 0 8", "ok 1"},
        {"kiv_ctrl goto next_blank", "ok "},
        {"kiv_ctrl goto next_blank 0", "ok 1"},
        {"kiv_ctrl goto next_blank 1", "ok 0"},
        {"kiv_ctrl index", "ok "},
        {"kiv_ctrl index get_first 1 8", "ok "},
        {"kiv_ctrl index get_first 0 8 1", "ok "},
        {"kiv_ctrl index get_first 1 8 1", "ok \"1000 8 00:00:01 USER-INDEX (1)\" "},
        {"kiv_ctrl index get_next 1 2", "ok \"3000 8 00:00:03 USER-INDEX (1)\" "},
        {"kiv_ctrl index get_next 1", "ok "},
        {"kiv_ctrl index get_next 0", "ok "},
        {"kiv_ctrl index set 0 8", "ok "},
        {"kiv_ctrl index set 1", "ok "},
        {"kiv_ctrl index delete 0 1000 8", "ok 1"},
        {"kiv_ctrl index delete 1 1000", "ok "},
        {"kiv_ctrl index delete 1 1000 8", "ok 1"},
        {"kiv_ctrl index delete 7 1000 8", "ok 0"},
        {"kiv_ctrl index get_first 1 8 1", "ok \"3000 8 00:00:03 USER-INDEX (1)\" "},
        {"kiv_ctrl index delete_all 1 255 1", "ok 1"},
        {"kiv_ctrl index get_first 1 255 1", "ok "},
        {"kiv_ctrl read", "ok 0"},
        {"kiv_ctrl get_error", "ok MBoneSession::read_session_vars(): session already open."},
        {"kiv_ctrl", "error \"kiv_ctrl\": unknown command."},
        {"kiv_ctrl foo", "error \"kiv_ctrl foo\": unknown command."},
        {"kiv_ctrl Play", "error \"kiv_ctrl Play\": unknown command."},
        {"kiv_ctrl foo bar baz", "error \"kiv_ctrl foo\": unknown command."},
        {"kiv_ctrl goto nowhere", "error \"kiv_ctrl goto nowhere\": unknown command."},
        {"kiv_ctrl goto nowhere 1 2", "error \"kiv_ctrl goto nowhere\": unknown command."},
        {"kiv_ctrl index nowhere 1", "error \"kiv_ctrl index nowhere\": unknown command."},
        {"kiv_ctrl delete", "ok 0"},
        {"kiv_ctrl get_length", "ok 0"},
        {"kiv_ctrl play", "ok error"},
    };
    // The command is streamed into each failure message, so a mismatch names its case, and a
    // failing case does not stop the rest.
    for (const Case& c : cases) EXPECT_EQ(run(c.command), c.expected) << c.command;
    // The final "kiv_ctrl delete" has left no media, matching the 0 length and the error from play
    // in the last cases.
    EXPECT_EQ(session->nb_media(), 0);
}

// Each transport command answers its state word and calls press_button and release_button; plain
// rec answers error at the start, rec 1 answers recording only after goto end, and play answers
// error while recording.
TEST_F(KivCtrlTest, TransportSubcommandsAnswerTheStateAndDriveTheButtons) {
    const struct {
        const char* command;
        const char* expected;
        // The button calls logged during that command alone, in order; empty means none, as for
        // stop no_button_release and goto.
        const char* buttons;
    } cases[] = {
        {"kiv_ctrl play", "ok playing", "{release_button {}} {release_button {}} {press_button play}"},
        {"kiv_ctrl stop no_button_release", "ok idle", ""},
        {"kiv_ctrl play", "ok playing", "{release_button {}} {release_button {}} {press_button play}"},
        {"kiv_ctrl stop", "ok idle", "{release_button {}}"},
        {"kiv_ctrl ff 25", "ok forwarding", "{release_button {}} {release_button {}} {press_button ff}"},
        {"kiv_ctrl rew", "ok rewinding", "{release_button {}} {release_button {}} {press_button rew}"},
        {"kiv_ctrl stop", "ok idle", "{release_button {}}"},
        {"kiv_ctrl rec", "ok error", "{release_button {}}"},
        {"kiv_ctrl goto end", "ok ", ""},
        {"kiv_ctrl rec 1", "ok recording", "{release_button {}} {release_button {}} {press_button rec}"},
        {"kiv_ctrl goto start", "ok ", ""},
        {"kiv_ctrl play", "ok error", "{release_button {}}"},
        {"kiv_ctrl stop", "ok idle", "{release_button {}}"},
    };
    for (const auto& c : cases) {
        // Clearing the log first makes buttons() show only what this one command triggered.
        clear_log();
        EXPECT_EQ(run(c.command), c.expected) << c.command;
        EXPECT_EQ(buttons(), c.buttons) << c.command;
    }
    // After the ff 25 case and everything following it, the stored ff/rew factor reads 10.
    EXPECT_EQ(session->get_ff_rew_factor(), 10);
}

TEST_F(KivCtrlTest, GotoResumesWhatRanBefore) {
    EXPECT_EQ(run("kiv_ctrl goto start"), "ok ");
    ASSERT_EQ(run("kiv_ctrl play"), "ok playing");
    // A goto made while playing answers the state it resumed and leaves the session at the
    // requested millisecond.
    EXPECT_EQ(run("kiv_ctrl goto ms 2500"), "ok playing");
    EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
    EXPECT_EQ(session->get_position(), 2500u);
    EXPECT_EQ(run("kiv_ctrl goto start"), "ok playing");
    EXPECT_EQ(session->get_position(), 0u);
    run("kiv_ctrl stop");

    // The slider: stop without releasing, then goto ts ... no_stop.
    ASSERT_EQ(run("kiv_ctrl ff"), "ok forwarding");
    // Stopping without releasing the button, then goto with no_stop, resumes the forwarding that
    // ran before and answers forwarding.
    EXPECT_EQ(run("kiv_ctrl stop no_button_release"), "ok idle");
    EXPECT_EQ(run("kiv_ctrl goto ts 2 no_stop"), "ok forwarding");
    EXPECT_EQ(session->get_state(), MEDIA_FORWARDING);
    EXPECT_EQ(session->get_ff_rew_factor(), 10);
    run("kiv_ctrl stop");

    // After a plain stop nothing resumes, so goto answers the empty word; ts counts in seconds, so
    // 2 positions at 2000 ms.
    EXPECT_EQ(run("kiv_ctrl goto ts 2"), "ok ");
    EXPECT_EQ(session->get_position(), 2000u);
    // Beyond the end (and negative times) position at the end.
    EXPECT_EQ(run("kiv_ctrl goto ts 99999999999"), "ok ");
    // Both out-of-range requests land on 5000, the length get_length reports for this session.
    EXPECT_EQ(session->get_position(), 5000u);
    EXPECT_EQ(run("kiv_ctrl goto ms -5"), "ok ");
    EXPECT_EQ(session->get_position(), 5000u);
}

TEST_F(KivCtrlTest, IndexJumpsAnswerFoundOrNotFoundAndRaiseTheSkipButton) {
    clear_log();
    // From the start the first type-8 mark ahead is at 1000, the same mark index get_first reports
    // in the first test.
    EXPECT_EQ(run("kiv_ctrl goto next_index 1 8"), "ok found");
    EXPECT_EQ(session->get_position(), 1000u);
    // The last logged script call raises the skip_forw button after the jump.
    EXPECT_EQ(eval("lindex $::log end"), "skip_forw configure -relief raised");
    run("kiv_ctrl goto start");
    // With dbl the jump lands on 3000, the second type-8 mark, instead of the first at 1000.
    EXPECT_EQ(run("kiv_ctrl goto next_index 1 8 dbl"), "ok found");
    EXPECT_EQ(session->get_position(), 3000u);
    // No type-16 mark lies after 3000: the answer is not_found and the position moves to the end.
    EXPECT_EQ(run("kiv_ctrl goto next_index 1 16"), "ok not_found");
    EXPECT_EQ(session->get_position(), 5000u);
    clear_log();
    EXPECT_EQ(run("kiv_ctrl goto prev_index 1 2"), "ok found");
    EXPECT_EQ(session->get_position(), 2000u);
    EXPECT_EQ(eval("lindex $::log end"), "skip_back configure -relief raised");

    // While playing: stop, jump, play on.
    run("kiv_ctrl goto start");
    ASSERT_EQ(run("kiv_ctrl play"), "ok playing");
    // While playing, the jump result and the resumed state join into one word; from the start a
    // type-16 mark is found at 3000, where the earlier search starting at 3000 found none.
    EXPECT_EQ(run("kiv_ctrl goto next_index 1 16"), "ok foundplaying");
    EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
    EXPECT_EQ(session->get_position(), 3000u);
    run("kiv_ctrl stop");

    run("kiv_ctrl goto start");
    EXPECT_EQ(run("kiv_ctrl goto next_blank 1 600"), "ok found");
    EXPECT_EQ(session->get_position(), 1000u);
    // No blank found before the position: not_found, and the position goes to 0.
    EXPECT_EQ(run("kiv_ctrl goto prev_blank 1 60000"), "ok not_found");
    EXPECT_EQ(session->get_position(), 0u);
    // Recording at position 0 answers error, as plain rec did at the start in the transport test.
    ASSERT_EQ(run("kiv_ctrl rec 1"), "ok error");
}

TEST_F(KivCtrlTest, SpeedIsStoredOrAppliedAndShownForThreeSeconds) {
    clear_log();
    // With the session idle the speed is stored and a message shown, and "after info" being
    // non-empty shows a pending timer.
    EXPECT_EQ(run("kiv_ctrl speed 2"), "ok ");
    EXPECT_FLOAT_EQ(session->get_speed(), 2.0f);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Set session speed to 2.0."}));
    EXPECT_NE(eval("after info"), "");

    ASSERT_EQ(run("kiv_ctrl play"), "ok playing");
    // Playing at speed 2, the wait the session last scheduled is 500 ms.
    EXPECT_EQ(session->last_wait_ms(), 500);
    clear_log();
    EXPECT_EQ(run("kiv_ctrl speed 0.5"), "ok ");
    EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
    EXPECT_FLOAT_EQ(session->get_speed(), 0.5f);
    EXPECT_TRUE(shown("Set session speed to 0.5."));

    clear_log();
    // Speed 0 is shown as 0.0 but not stored: the speed stays 0.5.
    EXPECT_EQ(run("kiv_ctrl speed 0"), "ok ");
    EXPECT_TRUE(shown("Set session speed to 0.0."));
    EXPECT_FLOAT_EQ(session->get_speed(), 0.5f);

    // Not a speed: nothing stored or shown, the button is released.
    clear_log();
    // A negative speed stores and shows nothing, and the only button call is one release.
    EXPECT_EQ(run("kiv_ctrl speed -3"), "ok ");
    EXPECT_FLOAT_EQ(session->get_speed(), 0.5f);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(buttons(), "{release_button {}}");
    EXPECT_EQ(run("kiv_ctrl speed nan"), "ok ");
    EXPECT_FLOAT_EQ(session->get_speed(), 0.5f);
    run("kiv_ctrl stop");
}

TEST_F(KivCtrlTest, DeletingIndicesStopsAndResumesSilently) {
    ASSERT_EQ(run("kiv_ctrl play"), "ok playing");
    // Deleting a mark while playing answers 1 and leaves the session playing.
    EXPECT_EQ(run("kiv_ctrl index delete 1 3000 8"), "ok 1");
    EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
    EXPECT_EQ(run("kiv_ctrl index delete_all 0 255"), "ok 1");
    EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
    run("kiv_ctrl stop");
    // After deleting the 3000 mark and the delete_all whose first word is 0, the mark at 1000 is
    // still reported and nothing follows it.
    EXPECT_EQ(run("kiv_ctrl index get_first 1 8 1"), "ok \"1000 8 00:00:01 USER-INDEX (1)\" ");
    EXPECT_EQ(run("kiv_ctrl index get_next 1 8"), "ok ");
}

TEST_F(KivCtrlTest, IndexSetAnswersTheNewMark) {
    ASSERT_EQ(run("kiv_ctrl goto ms 2000"), "ok ");
    const std::string r = run("kiv_ctrl index set 1 128");
    // rfind with start 0 checks the prefix: the answer is a quoted mark line.
    EXPECT_EQ(r.rfind("ok \"", 0), 0u) << r;
    EXPECT_NE(r.find(" 128 "), std::string::npos) << r;
    // The new mark carries the type 128 given and the label USER-INDEX (5).
    EXPECT_NE(r.find("USER-INDEX (5)"), std::string::npos) << r;
}

}  // namespace
}  // namespace session_test
