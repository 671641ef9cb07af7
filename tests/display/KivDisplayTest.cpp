/*
 * Tests KivDisplay's position clock and display without a real window or real time. The fixture
 * replaces the widget commands with Tcl procs that append their arguments to global lists, so each
 * test reads back what was drawn. It also installs fake_clock, so moving fake_now is the only way
 * time passes. Positions are in milliseconds, speed scales the real time elapsed, and start's
 * third argument set to 1 gives an unbounded clock that grows the total length instead of halting
 * at it.
 */
#include "display/KivDisplay.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/EventLoop.h"

using testing_support::eval;

namespace {

// Milliseconds on a 32-bit clock; tests advance it to let time pass.
uint32_t fake_now = 1000000;
uint32_t fake_clock() { return fake_now; }

class KivDisplayTest : public ::testing::Test {
protected:
    KivDisplay* d = nullptr;
    void SetUp() override {
        eval("set ::shown {}; set ::slider {}; set ::total {}; set ::num_display .kiv.middle.right.top.num_display");
        eval("proc SetNumDisplay {args} { lappend ::shown $args }");
        eval("proc .kiv.position.slider {args} { lappend ::slider $args }");
        eval("proc .kiv.position.total_length.value {args} { lappend ::total $args }");
        // Reset before init so each test begins from the same clock reading.
        fake_now = 1000000;
        KivDisplay::set_clock(fake_clock);
        d = KivDisplay::init();
    }
    void TearDown() override {
        KivDisplay::destroy();
        // nullptr puts back the real clock, which the timer and monotonic-clock tests rely on.
        KivDisplay::set_clock(nullptr);
        testing_support::pump_ready();
    }
    // The arguments of the latest SetNumDisplay call, or an empty string when nothing was drawn.
    std::string last_shown() { return eval("lindex $::shown end"); }
};

TEST_F(KivDisplayTest, TickIntervalFollowsTheLeadingDigit) {
    // Pairs of total seconds and expected slider tick interval; 3725 gives 300, as the next test
    // sees through the slider.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},  {1, 1},   {10, 1},   {11, 2},     {20, 2},
                                                   {21, 2}, {99, 9},  {100, 10}, {3725, 300}, {60000, 6000}};
    for (auto [total, tick] : cases) EXPECT_EQ(KivDisplay::tick_interval(total), tick) << total;
}

TEST_F(KivDisplayTest, TotalLengthSetsTheLabelAndTheSliderRange) {
    d->update_total_length(3725000);
    // 3725000 ms is 3725 s, that is 1 h 2 min 5 s; the slider ranges over whole seconds.
    EXPECT_EQ(eval("set ::total"), "{configure -text 01:02:05}");
    EXPECT_EQ(eval("set ::slider"), "{configure -to 3725 -tickinterval 300}");
    EXPECT_EQ(d->total_seconds(), 3725u);
}

TEST_F(KivDisplayTest, PlayingAdvancesAtSpeedTimesRealTime) {
    d->update_total_length(3600000);
    d->start(60000, 1.0f, 0);
    // The last six values are hours, minutes and seconds, each as tens and units; 60 s sets the
    // minute units to 1.
    EXPECT_EQ(last_shown(), ".kiv.middle.right.top.num_display 0 0 0 0 1 0 0");
    fake_now += 5000;
    d->update(1.0f);
    EXPECT_EQ(last_shown(), ".kiv.middle.right.top.num_display 0 0 0 0 1 0 5");
    // 5 s of real time at speed 1 move the position from 60 s to 65 s.
    EXPECT_EQ(eval("lindex $::slider end"), "set 65");
    EXPECT_DOUBLE_EQ(d->get_time(), 65000.0);

    d->stop();
    d->set(60000, 2.0f);
    d->start(60000, 2.0f, 0);  // stopped, so this starts
    fake_now += 5000;
    // At speed 2 the same 5 s of real time add 10 s: 60 + 10 = 70 s.
    d->update(2.0f);
    EXPECT_EQ(last_shown(), ".kiv.middle.right.top.num_display 0 0 0 0 1 1 0");
    EXPECT_EQ(d->get_ms(), 70000u);
}

TEST_F(KivDisplayTest, StartingTwiceDoesNotRestartTheClock) {
    d->update_total_length(3600000);
    d->start(0, 1.0f, 0);
    fake_now += 3000;
    d->start(50000, 1.0f, 0);
    // The second start is ignored: 0 + 3000 ms, not 50000.
    EXPECT_DOUBLE_EQ(d->get_time(), 3000.0);
}

TEST_F(KivDisplayTest, StoppingKeepsThePositionReached) {
    d->update_total_length(3600000);
    d->start(1000, 1.0f, 0);
    fake_now += 2500;
    d->update(1.0f);
    d->stop();
    fake_now += 10000;
    EXPECT_FALSE(d->is_running());
    // Time after stop is not counted: 1000 + 2500 = 3500.
    EXPECT_DOUBLE_EQ(d->get_time(), 3500.0);
}

TEST_F(KivDisplayTest, StoppingHaltsTheClockAtTheTimeReachedNotAtTheLastRefresh) {
    d->update_total_length(3600000);
    d->start(1000, 2.0f, 0);
    fake_now += 700;  // no refresh since the start
    d->stop();
    fake_now += 10000;
    // 700 ms at speed 2 add 1400 ms to 1000, though update never ran before stop.
    EXPECT_DOUBLE_EQ(d->get_time(), 2400.0);
}

TEST_F(KivDisplayTest, ABoundedClockHaltsAfterPassingTheSessionLength) {
    d->update_total_length(100000);
    // A bounded clock (third argument 0) over a 100 s session.
    d->start(99000, 1.0f, 0);
    fake_now += 1500;
    d->update(1.0f);
    EXPECT_TRUE(d->is_running());  // 100.5 s: still within second 100
    fake_now += 600;
    d->update(1.0f);
    EXPECT_FALSE(d->is_running());  // 101.1 s: past the end
}

TEST_F(KivDisplayTest, TheRecordingClockGrowsTheTotalLength) {
    d->update_total_length(10000);
    d->start(10000, 1.0f, 1);
    fake_now += 5000;
    d->update(1.0f);
    EXPECT_TRUE(d->is_running());
    // 10 s + 5 s elapsed: the total follows the position, and its label is redrawn.
    EXPECT_EQ(d->total_seconds(), 15u);
    EXPECT_EQ(eval("lindex $::total end"), "configure -text 00:00:15");
    d->stop();
    d->update_total_length(20000);
    d->start(20000, 1.0f, 0);  // bounded again after stop
    fake_now += 5000;
    d->update(1.0f);
    // 20 s + 5 s is past the 20 s total, so the bounded clock halts.
    EXPECT_FALSE(d->is_running());
}

TEST_F(KivDisplayTest, SecondsAreRedrawnOnlyWhenTheyChange) {
    d->set(0, 1.0f);
    EXPECT_EQ(eval("llength $::shown"), "0");  // 00:00:00 is what the display shows at first
    d->set(999, 1.0f);
    EXPECT_EQ(eval("llength $::shown"), "0");
    // 1000 and 1999 ms both fall in second 1, so only the first of them draws.
    d->set(1000, 1.0f);
    d->set(1999, 1.0f);
    EXPECT_EQ(eval("llength $::shown"), "1");
}

TEST_F(KivDisplayTest, LongPositionsShowTensOfHoursUnbounded) {
    d->set(36000000u + 23 * 60000u + 45000u, 1.0f);  // 10:23:45
    EXPECT_EQ(last_shown(), ".kiv.middle.right.top.num_display 0 1 0 2 3 4 5");
    d->set(360000000u, 1.0f);  // 100 hours: the tens value exceeds 9
    EXPECT_EQ(last_shown(), ".kiv.middle.right.top.num_display 0 10 0 0 0 0 0");
}

TEST_F(KivDisplayTest, RedrawsBeforeTheWindowExistsDoNotFail) {
    // Without the slider and total-length commands, a redraw still updates the numbers and the
    // stored total.
    eval("rename .kiv.position.slider {}; rename .kiv.position.total_length.value {}");
    d->update_total_length(5000);
    d->set(2000, 1.0f);
    EXPECT_EQ(last_shown(), ".kiv.middle.right.top.num_display 0 0 0 0 0 0 2");
    EXPECT_EQ(d->total_seconds(), 5u);
}

TEST_F(KivDisplayTest, TheRefreshTimerRunsAtTheSpeed) {
    // Real timers: the refresh re-arms itself every 1000 / speed ms.
    KivDisplay::set_clock(nullptr);
    d->update_total_length(3600000);
    d->start(0, 10.0f, 0);
    // At speed 10 the second 00:00:01 is shown after about 100 ms.
    EXPECT_TRUE(testing_support::pump_until([&] { return eval("lsearch $::slider {set 1}") != "-1"; }, 20000));
    d->stop();
}

// An injected 64-bit clock.
uint64_t clock64_now = 0;
// set_clock takes this 64-bit reader as well as the 32-bit fake_clock.
uint64_t clock64() { return clock64_now; }

TEST_F(KivDisplayTest, TheClockIsTheSystemsMonotonicClock) {
    KivDisplay::set_clock(nullptr);
    using namespace std::chrono;
    const auto steady = [] {
        return static_cast<int64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
    const int64_t before = steady();
    // real_time is read between two steady_clock readings in ms, so it must lie between them, and
    // a later reading must not be smaller.
    const int64_t reading = static_cast<int64_t>(KivDisplay::real_time());
    const int64_t after = steady();
    // Not the wall clock (whose seconds were cut to 22 bits): the reading
    // lies between two readings of the monotonic clock.
    EXPECT_GE(reading, before);
    EXPECT_LE(reading, after);
    EXPECT_GE(static_cast<int64_t>(KivDisplay::real_time()), reading);
}

TEST_F(KivDisplayTest, TheSessionTimeMovesOnSmoothlyAcrossTheClocksWrapPoints) {
    // Readings from 300 ms before to 700 ms after each point where a clock
    // of 22-bit seconds or of 32-bit milliseconds used to wrap.
    const uint64_t k22BitSeconds = (uint64_t{1} << 22) * 1000;
    const uint64_t k32BitMs = uint64_t{1} << 32;
    const struct {
        const char* name;
        uint64_t start;
        bool as_32_bits;
    } cases[] = {
        {"64-bit clock across 2^22 s", k22BitSeconds - 300, false},
        {"64-bit clock across 2^32 ms", k32BitMs - 300, false},
        {"64-bit clock far beyond", (uint64_t{1} << 40) - 300, false},
        {"32-bit clock across its own wrap", k32BitMs - 300, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Destroyed and made anew, so each case's display starts on its own clock.
        KivDisplay::destroy();
        // Both clocks move together, so whichever one set_clock installed advances; fake_now keeps
        // only the low 32 bits, and only the 32-bit case reads it.
        fake_now = static_cast<uint32_t>(c.start);
        clock64_now = c.start;
        if (c.as_32_bits)
            KivDisplay::set_clock(fake_clock);
        else
            KivDisplay::set_clock(clock64);
        d = KivDisplay::init();
        // A recording from 0 (unbounded) and a playback from 5 s at double speed.
        d->start(0, 1.0f, 1);
        for (uint32_t step = 0; step < 10; ++step) {
            fake_now += 100;
            clock64_now += 100;
            // In the 32-bit case the clock wraps to 0 at the third step, yet each step still adds
            // 100 ms.
            EXPECT_EQ(d->get_ms(), (step + 1) * 100) << step;
        }
        d->stop();
        EXPECT_EQ(d->get_ms(), 1000u);
        d->update_total_length(60000);
        d->set(5000, 2.0f);
        d->start(5000, 2.0f, 0);
        fake_now += 1000;
        clock64_now += 1000;
        // A playback from 5 s at speed 2: 1000 ms of real time add 2000 ms, giving 7000.
        EXPECT_EQ(d->get_ms(), 7000u);
        d->stop();
    }
}

}  // namespace
