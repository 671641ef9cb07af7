#pragma once
// The monotonic clock of the event loop, in milliseconds that only ever move
// forward, and the same clock in microseconds for the moments that need more
// than whole milliseconds (the pacing of playback). The program reads the
// system's monotonic clock (CLOCK_MONOTONIC); tests inject their own in ms,
// in 64 bits, or in 32 bits (readings that wrap at 2^32 are widened, so
// their wrap does not show either), and the µs reading then follows the
// injected one (ms x 1000). Only differences of readings mean anything.

#include <cstddef>
#include <cstdint>

namespace loop {

class Clock {
public:
    using Source32 = uint32_t (*)();
    using Source64 = uint64_t (*)();

    // The current reading in ms: the injected source's, or the system's.
    static uint64_t now_ms();
    // The system's monotonic clock in ms, whatever is injected.
    static uint64_t system_ms();
    // The current reading in µs: the injected source's ms x 1000, or the
    // system's monotonic clock in µs (whose ms are now_ms()'s).
    static uint64_t now_us();
    // The system's monotonic clock in µs, whatever is injected: the scale of
    // CLOCK_MONOTONIC, on which kernel deadlines are set.
    static uint64_t system_us();

    // Replaces the source (tests drive the clock by hand); null restores
    // the system's clock.
    static void set(Source32 source);
    static void set(Source64 source);
    static void set(std::nullptr_t) { set(static_cast<Source64>(nullptr)); }
    static bool injected() { return source32_ != nullptr || source64_ != nullptr; }

private:
    static Source32 source32_;
    static Source64 source64_;
};

}  // namespace loop
