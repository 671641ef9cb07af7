#pragma once
// A session clock for tests of the session and of its binding, on the event
// loop's clock (which the tests inject), without a display.

#include <cmath>
#include <cstdint>

#include "loop/Clock.h"
#include "session/SessionClock.h"

namespace session_test {

// The session clock: position = base + elapsed x speed while running, the
// elapsed time read from the event loop's clock (which the tests inject).
class LoopClock : public SessionClock {
public:
    int set(uint32_t ms, float speed) override { return set_time(ms, speed); }
    int set_time(uint32_t ms, float speed) override {
        stamp_ = loop::Clock::now_ms();
        stamped_ = true;
        if (running_) speed_ = std::fabs(speed);
        base_ = ms;
        offset_ = 0;
        return 1;
    }
    void start(uint32_t ms, float speed, int) override {
        if (running_) return;
        running_ = true;
        set(ms, speed);
    }
    void stop() override {
        if (!running_) return;
        if (stamped_) offset_ = static_cast<uint32_t>(static_cast<double>(since_stamp()) * speed_);
        base_ += offset_;
        offset_ = 0;
        stamped_ = false;
        running_ = false;
    }
    void update_total_length(uint32_t ms) override { total_ms = ms; }
    double get_time() const override {
        if (!running_) return static_cast<double>(static_cast<uint32_t>(base_ + offset_));
        return static_cast<double>(since_stamp()) * speed_ + base_;
    }
    uint32_t get_ms() const { return static_cast<uint32_t>(std::lround(get_time())); }

    uint32_t total_ms = 0;

private:
    uint64_t since_stamp() const { return stamped_ ? loop::Clock::now_ms() - stamp_ : 0; }

    uint32_t base_ = 0;
    uint32_t offset_ = 0;
    uint64_t stamp_ = 0;
    bool stamped_ = false;
    bool running_ = false;
    float speed_ = 1.0f;
};

}  // namespace session_test
