/*
 * Turns caller-given times into silent time and reports only changes of the alarm state, so
 * repeated looks in the same state return kNone.
 */
#include "media/SilenceAlarm.h"

SilenceAlarm::Change SilenceAlarm::update(uint64_t now_ms, uint64_t last_data_ms) {
    silent_ms_ = now_ms > last_data_ms ? now_ms - last_data_ms : 0;
    // A threshold of 0 never raises the alarm.
    const bool silent = threshold_ms_ > 0 && silent_ms_ >= threshold_ms_;
    if (silent == raised_) return Change::kNone;
    raised_ = silent;
    return silent ? Change::kRaised : Change::kCleared;
}

SilenceAlarm::Change SilenceAlarm::reset() {
    silent_ms_ = 0;
    if (!raised_) return Change::kNone;
    raised_ = false;
    return Change::kCleared;
}
