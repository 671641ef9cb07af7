/*
 * Keeps one process-wide clock that works out the session position from the monotonic clock and
 * shows it in the Tcl main window. init() creates the instance and hooks get_time() into
 * loop::SessionTime; start() stamps a base position and calls UpdateKivDisplay, which re-arms
 * itself as a Tcl timer and calls update() each time. update() turns the time since the stamp into
 * an offset, either stopping a bounded clock past the end or handing the offset to set_tcl().
 * set_tcl() redraws the digits and slider only when the whole second changes, tracked in the
 * file-static last_second that destroy() and reset_last_second() clear.
 */
#include "display/KivDisplay.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loop/Clock.h"
#include "loop/SessionTime.h"
#include "script/KivTcl.h"
#include "script/ScriptApi.h"

KivDisplay* KivDisplay::instance_ = nullptr;

namespace {
// The last whole second drawn; a position in second 0 is drawn only after
// another second was shown (the display starts out showing 00:00:00).
uint32_t last_second = 0;

// Whether the window command `name` exists: the display may be redrawn
// before the main window is built, and a failing evaluation would end the
// process.
bool widget_exists(KivTcl* tcl, const char* name) {
    Tcl_CmdInfo info;
    return Tcl_GetCommandInfo(tcl->interp(), name, &info) != 0;
}

}  // namespace

KivDisplay* KivDisplay::init() {
    if (instance_ != nullptr) std::fprintf(stderr, "KivDisplay::init() KivDisplay already initialized!\n");
    instance_ = new KivDisplay();  // lives as long as the process (destroy() for tests)
    instance_->init_time();
    // The layers below read the session time through the event loop's hook.
    loop::SessionTime::set([] { return instance()->get_time(); });
    return instance_;
}

KivDisplay* KivDisplay::instance() {
    if (instance_ == nullptr) {
        std::fprintf(stderr, "KivDisplay::instance() KivDisplay not yet initialized!\n");
        std::exit(1);
    }
    return instance_;
}

void KivDisplay::destroy() {
    delete instance_;
    instance_ = nullptr;
    // Clearing last_second gives the next instance the same start rule: second 0 is not redrawn
    // until another second has been shown.
    last_second = 0;
}

KivDisplay::~KivDisplay() {
    // Cancelling the pending refresh keeps UpdateKivDisplay from being called later with the freed
    // pointer.
    if (timer_ != nullptr) Tcl_DeleteTimerHandler(timer_);
}

uint64_t KivDisplay::real_time() {
    if (instance_ == nullptr) {
        std::fprintf(stderr, "KivDisplay::real_time() KivDisplay not yet initialized!\n");
        std::exit(1);
    }
    return loop::Clock::now_ms();
}

void KivDisplay::set_clock(Clock clock) { loop::Clock::set(clock); }
void KivDisplay::set_clock(Clock64 clock) { loop::Clock::set(clock); }
void KivDisplay::set_clock(std::nullptr_t) { loop::Clock::set(nullptr); }

// Example: stamped at 5000 ms, clock now 7500 gives 2500; before any stamp the result is 0, so
// get_time() falls back to base alone.
uint64_t KivDisplay::since_stamp() const { return stamped_ ? real_time() - start_stamp_ : 0; }

void KivDisplay::reset_last_second() { last_second = 0; }

void KivDisplay::init_time() {
    // The timer is cancelled before the fields are cleared so a running refresh chain does not go
    // on after the reset.
    if (timer_ != nullptr) Tcl_DeleteTimerHandler(timer_);
    timer_ = nullptr;
    elapsed_ = offset_ = base_ = total_ = 0;
    start_stamp_ = 0;
    stamped_ = false;
    unbounded_ = running_ = 0;
    direction_ = 1;
    speed_ = 1.0f;
}

void KivDisplay::start(uint32_t ms, float speed, int unbounded) {
    // A second start while running changes neither position, speed nor the unbounded flag.
    if (running_) return;
    running_ = 1;
    unbounded_ = unbounded;
    set(ms, speed);
    // The first call draws at once and arms the timer chain that keeps refreshing.
    UpdateKivDisplay(this);
}

void KivDisplay::stop() {
    if (running_) {
        if (timer_ != nullptr) Tcl_DeleteTimerHandler(timer_);
        timer_ = nullptr;
        // The clock stops where it stands now, not where its last refresh
        // (up to a second ago) left it.
        if (stamped_) offset_ = static_cast<uint32_t>(static_cast<double>(since_stamp()) * speed_);
        // Folding the offset into base makes the stopped clock read base + 0. Example: base 10000,
        // stamped 2500 ms ago at speed 2 gives offset 5000 and base 15000.
        base_ += offset_;
        offset_ = 0;
        start_stamp_ = 0;
        stamped_ = false;
        running_ = 0;
    }
    // The unbounded flag is cleared even when the clock was already stopped.
    unbounded_ = 0;
}

uint32_t KivDisplay::update(float speed) {
    if (!running_) return 0;
    speed_ = std::fabs(speed);
    elapsed_ = static_cast<uint32_t>(since_stamp());
    direction_ = speed < 0 ? -1 : 1;
    offset_ = static_cast<uint32_t>(static_cast<double>(elapsed_) * speed_);
    // total_ is in seconds, so the position is compared in whole seconds. Example: total 10 s,
    // base 9000 and offset 2500 give 11 > 10 and the clock stops; 10999 ms still gives 10 and the
    // clock runs on.
    if (!unbounded_ && (base_ + offset_) / 1000 > total_) {
        // A bounded clock halts once its position has passed the end of the
        // session (the position, not only the advance since the last start).
        stop();
        return offset_;
    }
    set_tcl(offset_);
    return offset_;
}

int KivDisplay::set_time(uint32_t ms, float speed) {
    // Restamping makes later offsets count from now; speed and direction change only while the
    // clock runs.
    start_stamp_ = real_time();
    stamped_ = true;
    if (running_) {
        speed_ = std::fabs(speed);
        direction_ = speed < 0 ? -1 : 1;
    }
    base_ = ms;
    offset_ = 0;
    return 1;
}

int KivDisplay::set(uint32_t ms, float speed) {
    set_time(ms, speed);
    set_tcl(offset_);
    return 1;
}

int KivDisplay::set_tcl(uint32_t offset) {
    uint32_t sum = base_ + offset;
    // The sum is read as a signed 32-bit value: 0xFFFFFC18 gives sign 1 and a magnitude of 1000
    // ms.
    int sign = (sum & 0x80000000u) ? 1 : 0;
    uint32_t t = static_cast<uint32_t>(std::abs(static_cast<int64_t>(static_cast<int32_t>(sum))));
    // An unbounded clock pushes the session length ahead of the position, which also reconfigures
    // the slider.
    if (unbounded_ && t / 1000 > total_) update_total_length(t);
    uint32_t s = t / 1000;
    if (s == last_second) return 1;
    last_second = s;

    KivTcl* tcl = KivTcl::instance();
    const char* canvas = tcl->var(script_api::kNumDisplay);
    uint32_t minutes = (t / 60000) % 60;
    std::string w[7] = {
        std::to_string(sign),           std::to_string(t / 36000000), std::to_string((t / 3600000) % 10),
        std::to_string(minutes / 10),   std::to_string(minutes % 10), std::to_string((s % 60) / 10),
        std::to_string((s % 60) % 10),
    };
    tcl->eval_words({script_api::kSetNumDisplay, canvas ? canvas : "", w[0], w[1], w[2], w[3], w[4], w[5], w[6]});
    if (widget_exists(tcl, script_api::kPositionSlider)) tcl->eval_words({script_api::kPositionSlider, "set", std::to_string(s)});
    return 1;
}

uint32_t KivDisplay::tick_interval(uint32_t total) {
    if (total == 0) return 0;
    if (total <= 10) return 1;
    if (total <= 20) return 2;
    uint32_t p = 1;
    while (p <= total / 10) p *= 10;  // 10 to the integer part of log10(total)
    uint32_t k = total / p;
    return k * p / 10;
}

void KivDisplay::update_total_length(uint32_t ms) {
    // The length is kept in whole seconds, truncated; the label's hours are not wrapped at 24.
    total_ = ms / 1000;
    char text[64];
    std::snprintf(text, sizeof text, "%.2u:%.2u:%.2u", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60);
    KivTcl* tcl = KivTcl::instance();
    if (widget_exists(tcl, script_api::kTotalLength))
        tcl->eval_words({script_api::kTotalLength, "configure", "-text", text});
    if (widget_exists(tcl, script_api::kPositionSlider))
        tcl->eval_words({script_api::kPositionSlider, "configure", "-to", std::to_string(total_), "-tickinterval",
                         std::to_string(tick_interval(total_))});
}

double KivDisplay::get_time() const {
    if (!running_) return static_cast<double>(static_cast<uint32_t>(base_ + offset_));
    // Unlike the stopped case, the running sum is not wrapped to 32 bits.
    return static_cast<double>(since_stamp()) * speed_ + base_;
}

uint32_t KivDisplay::get_ms() const { return static_cast<uint32_t>(std::lround(get_time())); }

void KivDisplay::UpdateKivDisplay(ClientData data) {
    auto* self = static_cast<KivDisplay*>(data);
    // The timer's data must be the current instance; a callback left over from a destroyed display
    // ends the process.
    if (instance_ == nullptr || self != instance_) {
        std::fprintf(stderr, "KivDisplay::instance() KivDisplay not yet initialized!\n");
        std::exit(1);
    }
    // The period is 1000 / speed ms, about one refresh per displayed second: 500 ms at speed 2,
    // 1000 ms at speed 0.
    int ms = static_cast<int>(1000.0f / (self->speed_ > 0 ? self->speed_ : 1.0f));
    // Re-arming before update() matters: when update() stops a bounded clock, stop() cancels this
    // new timer and the chain ends.
    self->timer_ = Tcl_CreateTimerHandler(ms, UpdateKivDisplay, data);
    self->update(self->speed_);
}
