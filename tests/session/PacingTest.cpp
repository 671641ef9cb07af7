// The due moments of playback in µs: origin + (stamp - origin stamp) x 1000 /
// speed on the monotonic clock, never rounded to whole ms, never counted
// from the previous wake-up, re-based where the session clock is set (a
// jump) and at every start.

#include <sys/prctl.h>

#include "loop/Clock.h"
#include "tests/session/SessionTestSupport.h"

namespace session_test {
namespace {

class PacingTest : public SessionTest {
protected:
    // The injected clock in µs.
    static uint64_t now_us() { return uint64_t{fake_now} * 1000u; }
};

TEST_F(PacingTest, DueMomentsAreExactMicrosecondsFromThePlayStartAtEverySpeed) {
    write_recording(prefix("a"), {{0, "0"}, {7, "7"}, {33, "33"}, {100, "100"}, {1001, "1001"}});
    const struct {
        float speed;
        uint32_t from;       // where play starts
        uint32_t stamp;
        uint64_t offset_us;  // its due moment, from the play start
    } cases[] = {
        {1.0f, 0, 7, 7000},    {1.0f, 0, 33, 33000},   {1.0f, 0, 1001, 1001000},
        {2.0f, 0, 7, 3500},    {2.0f, 0, 33, 16500},   {2.0f, 0, 1001, 500500},
        {0.5f, 0, 7, 14000},   {0.5f, 0, 33, 66000},   {0.5f, 0, 1001, 2002000},
        {2.0f, 33, 100, 33500}, {0.5f, 33, 100, 134000},
        {3.0f, 33, 100, 22334},  // 22,333.3 µs, rounded up: never before its time
        {4.0f, 0, 7, 1750},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed << ", from " << c.from << ", stamp " << c.stamp);
        make_session();
        add_medium("a", "224.2.0.30", test_port(), 1);
        ASSERT_EQ(session->goto_ts(c.from), 1);
        const uint64_t start = now_us();
        ASSERT_EQ(session->play(c.speed), 1);
        EXPECT_EQ(session->due_moment(c.stamp), start + c.offset_us);
        // The clock moves on; the moment of the same stamp stays.
        advance(5);
        EXPECT_EQ(session->due_moment(c.stamp), start + c.offset_us);
        session->stop();
        session.reset();
    }
}

TEST_F(PacingTest, TheTimerIsArmedForTheNextUnitsOwnMomentNotForAWaitFromTheWakeUp) {
    write_recording(prefix("a"), {{0, "0"}, {7, "7"}, {10, "10"}, {25, "25"}, {40, "40"}});
    for (float speed : {1.0f, 2.0f, 0.5f}) {
        SCOPED_TRACE(testing::Message() << "speed " << speed);
        make_session();
        const int port = test_port();
        Receiver rx(port, {"224.2.0.31"});
        ASSERT_TRUE(rx.ok());
        add_medium("a", "224.2.0.31", port, 1);
        const uint64_t start = now_us();
        const auto moment = [&](uint32_t ts) { return start + static_cast<uint64_t>(ts * 1000.0 / speed); };
        ASSERT_EQ(session->play(speed), 1);
        // The first unit went out at once; the timer waits for the second.
        EXPECT_EQ(rx.tags(), std::vector<std::string>{"0"});
        EXPECT_EQ(session->armed_moment(), moment(7));
        EXPECT_TRUE(session->timer_active());
        // One ms short of the moment, on the injected clock: nothing goes.
        advance(static_cast<uint32_t>(7 / speed) - (speed == 2.0f ? 0 : 1));
        pump_until([] { return false; }, 30);
        EXPECT_EQ(rx.drain().size(), 1u);
        // The wake-up comes late, when 10 is due as well: both go out, and
        // the next moment is still 25's own.
        fake_now = static_cast<uint32_t>(moment(10) / 1000);
        ASSERT_TRUE(pump_until([&] { return rx.drain().size() == 3; })) << testing::PrintToString(rx.tags());
        EXPECT_EQ(session->armed_moment(), moment(25));
        EXPECT_EQ(session->last_wait_ms(), static_cast<int>((moment(25) - now_us()) / 1000));
        // Late again by a fraction of a ms: 40 follows at its own moment.
        fake_now = static_cast<uint32_t>((moment(25) + 999) / 1000);
        ASSERT_TRUE(pump_until([&] { return rx.drain().size() == 4; }));
        EXPECT_EQ(session->armed_moment(), moment(40));
        session->stop();
        session.reset();
    }
}

TEST_F(PacingTest, AJumpWhilePlayingCountsTheMomentsFromTheJump) {
    write_recording(prefix("a"), {{0, "0"}, {100, "100"}, {200, "200"}, {300, "300"}, {400, "400"}});
    make_session();
    const int port = test_port();
    Receiver rx(port, {"224.2.0.32"});
    add_medium("a", "224.2.0.32", port, 1);
    ASSERT_EQ(session->play(2.0f), 1);
    advance(20);
    const uint64_t jump = now_us();
    ASSERT_EQ(session->goto_ts(250), 1);
    EXPECT_EQ(session->due_moment(300), jump + 25000);
    EXPECT_EQ(session->due_moment(400), jump + 75000);
    // A stop and a new play count from the new start.
    advance(7);
    ASSERT_EQ(session->stop(), 1);
    advance(1000);
    const uint64_t again = now_us();
    const unsigned at = session->get_position();
    ASSERT_EQ(session->play(0.5f), 1);
    EXPECT_EQ(session->due_moment(400), again + (400 - at) * 2000u);
    session->stop();
}

TEST_F(PacingTest, OnTheSystemClockTheTimerWaitsForEachUnitsOwnMoment) {
    // The real clock: whenever the wake-ups come, the timer is armed for the
    // moment of the next unit counted from the first one's, to the µs.
    loop::Clock::set(nullptr);
    write_recording(prefix("a"), {{0, "0"}, {3, "3"}, {8, "8"}, {11, "11"}, {19, "19"}, {20, "20"}, {30, "30"}});
    for (float speed : {1.0f, 2.0f, 0.5f}) {
        SCOPED_TRACE(testing::Message() << "speed " << speed);
        make_session();
        const int port = test_port();
        Receiver rx(port, {"224.2.0.33"});
        add_medium("a", "224.2.0.33", port, 1);
        const uint64_t before = loop::Clock::now_us();
        ASSERT_EQ(session->play(speed), 1);
        const uint64_t first = session->due_moment(3);
        EXPECT_GE(first, before + static_cast<uint64_t>(3000 / speed));
        int checked = 0;
        // Checked between any two events of the loop until the end.
        ASSERT_TRUE(pump_until(
            [&] {
                if (session->get_state() == MEDIA_PLAYING && session->timer_active() && session->next_due() >= 0) {
                    EXPECT_EQ(session->armed_moment() - first,
                              static_cast<uint64_t>((session->next_due() - 3) * 1000 / speed))
                        << session->next_due();
                    ++checked;
                }
                return session->get_state() == MEDIA_STOPPED;
            },
            10000));
        EXPECT_GT(checked, 0);
        EXPECT_EQ(rx.drain().size(), 7u);
        session.reset();
    }
}

TEST_F(PacingTest, PlayAsksTheKernelForWakeUpsWithoutSlack) {
    write_recording(prefix("a"), {{0, "0"}, {100, "100"}});
    make_session();
    add_medium("a", "224.2.0.34", test_port(), 1);
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL), 0);  // the kernel's default
    ASSERT_EQ(session->play(1.0f), 1);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL), 1);
    session->stop();
}

}  // namespace
}  // namespace session_test
