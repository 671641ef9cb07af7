#pragma once
// The session time (ms from the start of the recording, while playing or
// recording extrapolated from the monotonic clock), published by whoever
// keeps the session clock so that the layers below it can read it without
// knowing it. Reading it before a source is set ends the process with a
// message: the program sets it at start-up, before any medium exists.

#include <cstdint>

namespace loop {

class SessionTime {
public:
    using Source = double (*)();

    static void set(Source source) { source_ = source; }
    static bool available() { return source_ != nullptr; }
    // The session time in ms (fractions while the clock runs).
    static double now();
    // The same rounded to whole ms, and cut to whole ms (never below 0).
    static uint32_t now_ms();
    static uint32_t now_floor_ms();

private:
    static Source source_;
};

}  // namespace loop
