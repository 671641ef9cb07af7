#include "loop/DeadlineTimer.h"

#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "loop/Clock.h"

namespace loop {

namespace {

timespec to_timespec(uint64_t us) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(us / 1000000u);
    t.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);
    return t;
}

}  // namespace

DeadlineTimer::DeadlineTimer(Callback callback) : callback_(std::move(callback)) {
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ >= 0) handler_ = std::make_unique<FileHandler>(fd_, kReadable, [this](int) { on_readable(); });
}

DeadlineTimer::~DeadlineTimer() {
    cancel();
    handler_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void DeadlineTimer::arm_at(uint64_t due_us) {
    cancel();
    due_us_ = due_us;
    armed_ = true;
    // The system's monotonic clock is the timerfd's: the moment is handed to
    // the kernel as it is. A moment of 0 would disarm the timerfd; 1 ns is
    // as past as 0.
    if (!Clock::injected() && fd_ >= 0) {
        itimerspec expiry{};
        expiry.it_value = to_timespec(due_us);
        if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0) expiry.it_value.tv_nsec = 1;
        if (timerfd_settime(fd_, TFD_TIMER_ABSTIME, &expiry, nullptr) == 0) {
            fallback_ = false;
            return;
        }
    }
    fallback_ = true;
    arm_fallback();
}

void DeadlineTimer::cancel() {
    if (!armed_) return;
    armed_ = false;
    if (fallback_) {
        Tcl_DeleteTimerHandler(fallback_token_);
        fallback_token_ = nullptr;
    } else {
        disarm_kernel();
    }
}

void DeadlineTimer::disarm_kernel() {
    // Setting the timer anew also clears an expiry not yet read.
    itimerspec off{};
    timerfd_settime(fd_, 0, &off, nullptr);
}

void DeadlineTimer::on_readable() {
    uint64_t expiries = 0;
    const ssize_t n = ::read(fd_, &expiries, sizeof expiries);
    if (n != static_cast<ssize_t>(sizeof expiries)) return;  // nothing expired (EAGAIN): a stale readiness
    if (!armed_ || fallback_) return;
    // A readiness of a moment replaced in the meantime is not this one's.
    if (Clock::system_us() < due_us_) return;
    fire();
}

void DeadlineTimer::arm_fallback() {
    const uint64_t now = Clock::now_us();
    // Whole ms, rounded up, so that the wait does not end before the moment
    // on a clock that moves with real time.
    const uint64_t left_us = due_us_ > now ? due_us_ - now : 0;
    const uint64_t ms = (left_us + 999u) / 1000u;
    fallback_token_ = Tcl_CreateTimerHandler(ms > INT_MAX ? INT_MAX : static_cast<int>(ms), on_fallback, this);
}

void DeadlineTimer::on_fallback(ClientData data) {
    auto* self = static_cast<DeadlineTimer*>(data);
    self->fallback_token_ = nullptr;
    if (!self->armed_ || !self->fallback_) return;
    // The injected clock moves only when its owner moves it: until it has
    // reached the moment, wait again for what is left.
    if (Clock::now_us() < self->due_us_) {
        self->arm_fallback();
        return;
    }
    self->fire();
}

void DeadlineTimer::fire() {
    armed_ = false;
    // The callback may re-arm or destroy the timer: it runs on a copy.
    Callback callback = callback_;
    if (callback) callback();
}

void tighten_timer_slack() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace loop
