#include "loop/DeadlineTimer.h"

#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "loop/Clock.h"
#include "tests/support/LoopPump.h"

using testing_support::pump_ready;
using testing_support::pump_until;

namespace {

constexpr uint64_t kMs = 1000;  // µs

// Counts the calls and notes the system clock at each.
struct Calls {
    std::vector<uint64_t> at;
    loop::DeadlineTimer::Callback callback() {
        return [this] { at.push_back(loop::Clock::system_us()); };
    }
    std::size_t count() const { return at.size(); }
};

// Open descriptors of the process.
int open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

class DeadlineTimerTest : public ::testing::Test {
protected:
    void TearDown() override {
        loop::Clock::set(nullptr);
        pump_ready();
    }
};

TEST_F(DeadlineTimerTest, FiresOnceAtItsMomentAndNeverBefore) {
    Calls calls;
    loop::DeadlineTimer t(calls.callback());
    EXPECT_FALSE(t.armed());
    const uint64_t due = loop::Clock::now_us() + 20 * kMs;
    t.arm_at(due);
    EXPECT_TRUE(t.armed());
    EXPECT_TRUE(t.kernel_deadline());
    EXPECT_EQ(t.due_us(), due);
    ASSERT_TRUE(pump_until([&] { return calls.count() == 1; }));
    EXPECT_GE(calls.at[0], due);
    EXPECT_FALSE(t.armed());
    // One moment, one call.
    pump_until([] { return false; }, 40);
    EXPECT_EQ(calls.count(), 1u);
}

TEST_F(DeadlineTimerTest, AMomentAlreadyPastFiresOnTheNextPassOfTheLoop) {
    for (uint64_t due : {uint64_t{0}, uint64_t{1}, loop::Clock::now_us() - 5 * kMs, loop::Clock::now_us()}) {
        Calls calls;
        loop::DeadlineTimer t(calls.callback());
        t.arm_at(due);
        EXPECT_EQ(calls.count(), 0u) << due;  // never from inside arm_at
        ASSERT_TRUE(pump_until([&] { return calls.count() == 1; })) << due;
    }
}

TEST_F(DeadlineTimerTest, ReArmingReplacesThePendingMoment) {
    Calls calls;
    loop::DeadlineTimer t(calls.callback());
    // Later to sooner.
    t.arm_at(loop::Clock::now_us() + 60'000 * kMs);
    const uint64_t soon = loop::Clock::now_us() + 5 * kMs;
    t.arm_at(soon);
    ASSERT_TRUE(pump_until([&] { return calls.count() == 1; }));
    EXPECT_GE(calls.at[0], soon);

    // A moment that has passed, replaced before the loop saw it expire, does
    // not fire: the kernel's expiry went with the old setting.
    t.arm_at(loop::Clock::now_us() - kMs);
    usleep(3000);  // the notifier may see the descriptor ready meanwhile
    t.arm_at(loop::Clock::now_us() + 60'000 * kMs);
    pump_until([] { return false; }, 40);
    EXPECT_EQ(calls.count(), 1u);
    EXPECT_TRUE(t.armed());

    // Sooner to later.
    const uint64_t later = loop::Clock::now_us() + 30 * kMs;
    t.arm_at(loop::Clock::now_us() + 2 * kMs);
    t.arm_at(later);
    ASSERT_TRUE(pump_until([&] { return calls.count() == 2; }));
    EXPECT_GE(calls.at[1], later);
}

TEST_F(DeadlineTimerTest, CancelledMomentsNeverFire) {
    Calls calls;
    loop::DeadlineTimer t(calls.callback());
    t.arm_at(loop::Clock::now_us() + 5 * kMs);
    t.cancel();
    EXPECT_FALSE(t.armed());
    // Already expired in the kernel, cancelled before the loop ran.
    t.arm_at(loop::Clock::now_us() - kMs);
    usleep(3000);
    t.cancel();
    pump_until([] { return false; }, 40);
    EXPECT_EQ(calls.count(), 0u);
    t.cancel();  // a second cancel does nothing
    // The timer still works afterwards.
    t.arm_at(loop::Clock::now_us() + kMs);
    ASSERT_TRUE(pump_until([&] { return calls.count() == 1; }));
}

TEST_F(DeadlineTimerTest, DestroyedWhileArmedNothingFiresAndTheDescriptorIsClosed) {
    // The notifier opens descriptors of its own the first time it waits.
    {
        bool fired = false;
        loop::DeadlineTimer warm_up([&] { fired = true; });
        warm_up.arm_at(loop::Clock::now_us() + kMs);
        ASSERT_TRUE(pump_until([&] { return fired; }));
    }
    const int before = open_fds();
    int calls = 0;
    {
        std::vector<std::unique_ptr<loop::DeadlineTimer>> timers;
        for (int i = 0; i < 50; ++i) {
            timers.push_back(std::make_unique<loop::DeadlineTimer>([&] { ++calls; }));
            timers.back()->arm_at(i % 2 ? loop::Clock::now_us() - kMs : loop::Clock::now_us() + 5 * kMs);
        }
        EXPECT_EQ(open_fds(), before + 50);
        pump_until([] { return false; }, 2);
        calls = 0;  // some may have fired while the loop ran
    }
    EXPECT_EQ(open_fds(), before);
    pump_until([] { return false; }, 40);
    EXPECT_EQ(calls, 0);

    // A timer destroyed by its own callback.
    auto self = std::make_unique<loop::DeadlineTimer>(nullptr);
    bool ran = false;
    self = std::make_unique<loop::DeadlineTimer>([&] {
        ran = true;
        self.reset();
    });
    self->arm_at(loop::Clock::now_us());
    ASSERT_TRUE(pump_until([&] { return ran; }));
    EXPECT_EQ(self, nullptr);
    pump_ready();
}

TEST_F(DeadlineTimerTest, ManyReArmsFromTheCallbackFireInOrderEachAtItsMoment) {
    // A chain of absolute moments 0.5 ms apart, each armed from the call of
    // the one before: the moments are taken from the start, never from the
    // wake-up, so lateness does not add up.
    constexpr int kRounds = 200;
    const uint64_t start = loop::Clock::now_us() + kMs;
    std::vector<uint64_t> at;
    std::unique_ptr<loop::DeadlineTimer> t;
    t = std::make_unique<loop::DeadlineTimer>([&] {
        at.push_back(loop::Clock::system_us());
        if (at.size() < kRounds) t->arm_at(start + at.size() * 500);
    });
    t->arm_at(start);
    ASSERT_TRUE(pump_until([&] { return at.size() == kRounds; }, 20000));
    for (std::size_t i = 0; i < at.size(); ++i) EXPECT_GE(at[i], start + i * 500) << i;

    // A thousand re-arms before the loop runs: one call.
    Calls calls;
    loop::DeadlineTimer u(calls.callback());
    for (int i = 0; i < 1000; ++i) u.arm_at(loop::Clock::now_us() + static_cast<uint64_t>(i % 7) * 100);
    ASSERT_TRUE(pump_until([&] { return calls.count() == 1; }));
    pump_until([] { return false; }, 20);
    EXPECT_EQ(calls.count(), 1u);
}

uint64_t injected_ms = 0;
uint64_t injected() { return injected_ms; }

TEST_F(DeadlineTimerTest, OnAnInjectedClockItFiresWhenThatClockReachesTheMoment) {
    injected_ms = 5'000'000;
    loop::Clock::set(injected);
    EXPECT_EQ(loop::Clock::now_us(), 5'000'000'000u);
    std::vector<char> order;
    loop::DeadlineTimer a([&] { order.push_back('a'); });
    loop::DeadlineTimer b([&] { order.push_back('b'); });
    loop::DeadlineTimer c([&] { order.push_back('c'); });
    a.arm_at(5'000'030'000);   // 30 ms ahead
    b.arm_at(5'000'020'500);   // 20.5 ms ahead
    c.arm_at(5'000'100'000);   // 100 ms ahead
    EXPECT_FALSE(a.kernel_deadline());
    EXPECT_TRUE(a.armed());
    // Real time passes; the injected clock stands: nothing fires.
    pump_until([] { return false; }, 60);
    EXPECT_TRUE(order.empty());
    injected_ms += 20;  // 0.5 ms short of b
    pump_until([] { return false; }, 30);
    EXPECT_TRUE(order.empty());
    injected_ms += 1;
    ASSERT_TRUE(pump_until([&] { return order.size() == 1; }));
    EXPECT_EQ(order, std::vector<char>{'b'});
    injected_ms += 9;  // a's moment
    ASSERT_TRUE(pump_until([&] { return order.size() == 2; }));
    injected_ms += 70;  // c's moment
    ASSERT_TRUE(pump_until([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<char>{'b', 'a', 'c'}));
    // Cancelled on the fallback too.
    a.arm_at(5'000'200'000);
    a.cancel();
    injected_ms += 500;
    pump_until([] { return false; }, 30);
    EXPECT_EQ(order.size(), 3u);
}

TEST_F(DeadlineTimerTest, TheMicrosecondClockMatchesTheMillisecondClock) {
    const uint64_t ms = loop::Clock::now_ms();
    const uint64_t us = loop::Clock::now_us();
    const uint64_t ms2 = loop::Clock::now_ms();
    EXPECT_LE(ms, us / 1000);
    EXPECT_LE(us / 1000, ms2);
    EXPECT_GE(loop::Clock::system_us(), us);
}

}  // namespace
