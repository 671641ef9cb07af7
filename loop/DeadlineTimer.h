#pragma once
// A one-shot timer of the event loop that fires at an absolute moment of the
// monotonic clock, given in µs on the scale of Clock::now_us().
//
// On the system's clock the moment is a kernel deadline: a timerfd on
// CLOCK_MONOTONIC armed with TFD_TIMER_ABSTIME and watched through a
// FileHandler, so the wake-up is neither rounded to whole milliseconds nor
// shifted by the time it took to compute the wait. With an injected clock
// (tests) the kernel knows nothing of the moment: the timer then waits on
// the notifier's timer service for the remaining ms as the injected clock
// reckons them and fires only once the injected clock has reached the
// moment, checking again (and waiting again) when it has not.
//
// Re-arming replaces the pending moment; cancelling forgets it. The
// destructor unregisters the handler before it closes the descriptor.
// Neither copyable nor movable: the notifier holds the timer's address.

#include <cstdint>
#include <functional>
#include <memory>

#include <tcl.h>

#include "loop/FileHandler.h"

namespace loop {

class DeadlineTimer {
public:
    using Callback = std::function<void()>;

    explicit DeadlineTimer(Callback callback);
    ~DeadlineTimer();
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

    // Fires once at `due_us` (Clock::now_us()); a moment already past fires
    // on the next pass of the event loop. Replaces any pending moment.
    void arm_at(uint64_t due_us);
    // Forgets the pending moment, if any.
    void cancel();
    bool armed() const { return armed_; }
    // The moment last armed (µs).
    uint64_t due_us() const { return due_us_; }
    // Whether the pending moment is a kernel deadline (false on the
    // injected clock's fallback, or when no timerfd could be made).
    bool kernel_deadline() const { return armed_ && !fallback_; }

private:
    void on_readable();
    static void on_fallback(ClientData data);
    void arm_fallback();
    void disarm_kernel();
    void fire();

    Callback callback_;
    int fd_ = -1;
    std::unique_ptr<FileHandler> handler_;
    Tcl_TimerToken fallback_token_ = nullptr;
    uint64_t due_us_ = 0;
    bool armed_ = false;
    bool fallback_ = false;
};

// Asks the kernel not to defer this thread's timed wake-ups beyond their
// moment (timer slack of 1 ns instead of the default 50 µs). Threads
// created afterwards inherit it.
void tighten_timer_slack();

}  // namespace loop
