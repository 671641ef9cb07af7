#pragma once
// The monotonic clock of the event loop, in milliseconds that only ever move
// forward. The program reads the system's monotonic clock; tests inject their
// own, in 64 bits, or in 32 bits (readings that wrap at 2^32 are widened, so
// their wrap does not show either). Only differences of readings mean
// anything.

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
