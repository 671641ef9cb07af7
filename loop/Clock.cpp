#include "loop/Clock.h"

#include <time.h>

namespace loop {

Clock::Source32 Clock::source32_ = nullptr;
Clock::Source64 Clock::source64_ = nullptr;

namespace {
// An injected 32-bit clock widened to 64 bits: each reading adds its
// distance from the one before (modulo 2^32) to the running value.
uint32_t last32 = 0;
uint64_t widened = 0;
bool widened_started = false;

uint64_t widen(uint32_t reading) {
    if (!widened_started) {
        widened_started = true;
        widened = reading;
    } else {
        widened += static_cast<uint32_t>(reading - last32);
    }
    last32 = reading;
    return widened;
}
}  // namespace

uint64_t Clock::system_us() {
    // Unlike the wall clock, the monotonic clock neither jumps when the date
    // is set nor has to be cut down to fit 32 bits.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

uint64_t Clock::system_ms() { return system_us() / 1000u; }

uint64_t Clock::now_us() {
    if (injected()) return now_ms() * 1000u;
    return system_us();
}

uint64_t Clock::now_ms() {
    if (source64_ != nullptr) return source64_();
    if (source32_ != nullptr) return widen(source32_());
    return system_ms();
}

void Clock::set(Source32 source) {
    source32_ = source;
    source64_ = nullptr;
    widened_started = false;
}

void Clock::set(Source64 source) {
    source32_ = nullptr;
    source64_ = source;
}

}  // namespace loop
