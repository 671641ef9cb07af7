/*
 * Reads the session clock through the function pointer given to set(), calling it afresh on every
 * reading.
 */
#include "loop/SessionTime.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace loop {

SessionTime::Source SessionTime::source_ = nullptr;

double SessionTime::now() {
    if (source_ == nullptr) {
        std::fputs("SessionTime::now(): no session clock yet\n", stderr);
        std::exit(1);
    }
    return source_();
}

uint32_t SessionTime::now_ms() { return static_cast<uint32_t>(std::lround(now())); }

uint32_t SessionTime::now_floor_ms() {
    const double t = now();
    // Truncates through uint64_t, so 12.9 gives 12; zero and negative times give 0.
    return t > 0 ? static_cast<uint32_t>(static_cast<uint64_t>(t)) : 0;
}

}  // namespace loop
