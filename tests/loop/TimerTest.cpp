/*
 * Tests Timer and BoundTimer by pumping the Tcl event loop. One Timer can hold several pending
 * expiries at once, each firing ttimeout on its own. is_active reports whether any remain, and
 * cancel or destruction deletes the rest. RecordingTimer logs is_active at each expiry so tests
 * can cancel or re-arm from inside the timeout.
 */
#include "loop/Timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/LoopPump.h"

using testing_support::pump_ready;
using testing_support::pump_until;

namespace {

// A timer that records each expiry and whether it was still active then.
class RecordingTimer : public Timer {
public:
    std::vector<bool> active_at_expiry;
    std::function<void()> on_expiry;
    // is_active is read before on_expiry runs, so each entry shows whether other expiries were
    // still pending.
    void ttimeout() override {
        active_at_expiry.push_back(is_active());
        if (on_expiry) on_expiry();
    }
};

struct Owner {
    int calls = 0;
    void tick() { ++calls; }
};

class TimerTest : public ::testing::Test {
protected:
    // Running ready events after each test keeps leftovers from firing inside the next test.
    void TearDown() override { pump_ready(); }
};

TEST_F(TimerTest, TwoExpiriesFireIndependentlyAndActivityReflectsTheRest) {
    RecordingTimer t;
    t.msched(0);
    t.msched(1);
    EXPECT_TRUE(t.is_active());
    ASSERT_TRUE(pump_until([&] { return t.active_at_expiry.size() == 2; }));
    // The expiring token leaves the list before ttimeout runs.
    EXPECT_EQ(t.active_at_expiry, (std::vector<bool>{true, false}));
    EXPECT_FALSE(t.is_active());
}

TEST_F(TimerTest, MicrosecondAndSecondSchedulingRoundTowardZero) {
    // usched(999) is a 0 ms expiry: it fires on the next pass of the loop.
    RecordingTimer t;
    t.usched(999);
    // One non-blocking pass over timer events fires a 0 ms expiry, showing the 999 µs were cut
    // down to 0 ms.
    Tcl_DoOneEvent(TCL_TIMER_EVENTS | TCL_DONT_WAIT);
    EXPECT_EQ(t.active_at_expiry.size(), 1u);

    // usched(1999) is a 1 ms expiry: not due at once.
    RecordingTimer u;
    u.usched(1999);
    EXPECT_TRUE(u.is_active());
    ASSERT_TRUE(pump_until([&] { return u.active_at_expiry.size() == 1; }));

    // ssched(3600) is an hour away and never fires during the test.
    RecordingTimer s;
    s.ssched(3600);
    pump_ready();
    EXPECT_TRUE(s.is_active());
    EXPECT_TRUE(s.active_at_expiry.empty());
}

TEST_F(TimerTest, CancelInsideTimeoutDeletesOnlyTheOthers) {
    RecordingTimer t;
    t.on_expiry = [&] { t.cancel(); };
    t.msched(0);
    t.msched(0);
    t.msched(0);
    // The cancel in the first ttimeout deletes both remaining expiries, so only one entry is
    // recorded.
    pump_until([&] { return !t.is_active(); });
    pump_ready();
    EXPECT_EQ(t.active_at_expiry.size(), 1u);
}

TEST_F(TimerTest, ReArmingFromInsideTimeoutMakesAPeriodicTimer) {
    RecordingTimer t;
    t.on_expiry = [&] {
        // Each expiry schedules the next until three have run.
        if (t.active_at_expiry.size() < 3) t.msched(0);
    };
    t.msched(0);
    ASSERT_TRUE(pump_until([&] { return t.active_at_expiry.size() == 3; }));
    pump_ready();
    EXPECT_EQ(t.active_at_expiry.size(), 3u);
}

TEST_F(TimerTest, DestroyingATimerDeletesItsPendingHandlers) {
    int fired = 0;
    {
        RecordingTimer t;
        t.on_expiry = [&] { ++fired; };
        t.msched(0);
        t.msched(0);
    }
    pump_ready();
    EXPECT_EQ(fired, 0);
}

TEST_F(TimerTest, CancelOnAnIdleTimerIsHarmless) {
    RecordingTimer t;
    t.cancel();
    EXPECT_FALSE(t.is_active());
    t.msched(0);
    t.cancel();
    pump_ready();
    EXPECT_TRUE(t.active_at_expiry.empty());
}

TEST_F(TimerTest, BoundTimerCallsItsOwnersMember) {
    Owner o;
    BoundTimer<Owner> t(&o, &Owner::tick);
    t.msched(0);
    t.msched(0);
    ASSERT_TRUE(pump_until([&] { return o.calls == 2; }));
}

TEST_F(TimerTest, BoundTimerWithoutOwnerOrMemberExpiresWithoutEffect) {
    Owner o;
    // A null owner or a null member makes the expiry do nothing, yet the timer still ends
    // inactive.
    BoundTimer<Owner> no_owner(nullptr, &Owner::tick);
    BoundTimer<Owner> no_member(&o, nullptr);
    no_owner.msched(0);
    no_member.msched(0);
    ASSERT_TRUE(pump_until([&] { return !no_owner.is_active() && !no_member.is_active(); }));
    EXPECT_EQ(o.calls, 0);
}

}  // namespace
