// Loop mode through kiv_ctrl: play at the end starts again from the
// beginning, kiv_ctrl answers the state the session is really in, and a
// missing loop-mode variable counts as on.

#include "tests/script/ScriptSessionTestSupport.h"
#include "tests/session/LoopFixture.h"

namespace session_test {
namespace {

using LoopTest = LoopFixture<SessionTest>;

TEST_F(LoopTest, PlayAtTheEndOfARecordingWithItsEndMarkStartsAgainFromTheBeginning) {
    write_recording(prefix("a"), {{0, "0"}, {50, "50"}}, true, 90);
    one_medium("a");
    const struct {
        const char* name;
        const char* go_to_the_end;
    } cases[] = {
        {"after playing to the end", nullptr},
        {"after going to the end", "kiv_ctrl goto end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        eval("set ::session(loop_mode) 0");
        if (c.go_to_the_end == nullptr) {
            ASSERT_EQ(eval("kiv_ctrl play"), "playing");
            advance(90);
            ASSERT_TRUE(pump_until([&] { return session->get_state() == MEDIA_STOPPED; }));
        } else {
            eval(c.go_to_the_end);
        }
        ASSERT_EQ(session->get_position(), 90u);
        rx_->drain();
        const std::size_t before = rx_->drain().size();
        clear_log();
        eval("set ::session(loop_mode) 1");
        EXPECT_EQ(eval("kiv_ctrl play"), "playing");
        EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
        EXPECT_EQ(buttons(), "{release_button {}} {release_button {}} {press_button play}");
        EXPECT_FALSE(shown("End of session reached."));
        // The first unit of the recording went out at once.
        ASSERT_EQ(rx_->drain().size(), before + 1);
        EXPECT_EQ(rx_->tags().back(), "0");
        EXPECT_EQ(session->last_wait_ms(), 50);
        EXPECT_EQ(eval("kiv_ctrl stop"), "idle");
    }
}

TEST_F(LoopTest, KivCtrlAnswersTheStateTheSessionIsIn) {
    // Without loop mode a recording that is wholly due when play starts is
    // over before kiv_ctrl answers: the answer is idle and Play stays up.
    write_recording(prefix("a"), {{0, "0"}, {1, "1"}, {2, "2"}}, true, 3);
    one_medium("a");
    loop::Clock::set(jumping_clock);
    jumps_left = 1000;
    clear_log();
    EXPECT_EQ(eval("kiv_ctrl play"), "idle");
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
    EXPECT_EQ(buttons().find("press_button"), std::string::npos) << buttons();
    EXPECT_EQ(rx_->tags(), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_TRUE(shown("End of session reached."));

    // After a goto the resumed play is answered the same way.
    jumps_left = 0;
    ASSERT_EQ(eval("kiv_ctrl play"), "error");  // at the end, loop mode off
    eval("kiv_ctrl goto start");
    ASSERT_EQ(eval("kiv_ctrl play"), "playing");
    jumps_left = 1000;
    clear_log();
    EXPECT_EQ(eval("kiv_ctrl goto ms 1"), "idle");
    EXPECT_EQ(session->get_state(), MEDIA_STOPPED);
}

class LoopModeVariableTest : public SessionTest {
protected:
    // One medium with units every 100 ms up to `length`.
    void one_medium(uint32_t length, const char* group = "224.2.1.1") {
        std::vector<Unit> units;
        for (uint32_t t = 0; t <= length; t += 100) units.push_back({t, std::to_string(t)});
        write_recording(prefix("a"), units);
        make_session();
        add_medium("a", group, test_port());
    }
};

TEST_F(LoopModeVariableTest, AMissingLoopModeVariableCountsAsOn) {
    one_medium(300);
    eval("unset ::session(loop_mode)");
    session->goto_end();
    EXPECT_EQ(session->play(1.0f), 1);
    session->stop();
}

}  // namespace
}  // namespace session_test
