#include "media/ClockSkew.h"

#include <algorithm>
#include <cmath>

void ClockSkew::anchor(uint32_t media_ts, int64_t now) {
    base_ts_ = media_ts;
    base_time_ = static_cast<double>(now);
    window_start_ = now;
    window_packets_ = 0;
    window_floor_ = 0;
    last_floor_ = 0;
    first_correction_ = true;
    corrected_at_ = now;
}

int64_t ClockSkew::stamp(uint32_t media_ts, double ms_per_tick, int64_t now) {
    // Signed difference: a packet from just before the base (reordered)
    // lands just before it, not 2^32 ticks later.
    int32_t ticks = static_cast<int32_t>(media_ts - base_ts_);
    double predicted = base_time_ + ticks * ms_per_tick * rate_;
    int64_t t = std::llround(predicted);
    int64_t drift = t - now;
    if (drift > kMaxDriftMs || drift < -kMaxDriftMs || t < 0) {
        anchor(media_ts, now);
        return now;
    }
    double early = static_cast<double>(now) - predicted;
    window_floor_ = window_packets_ == 0 ? early : std::min(window_floor_, early);
    ++window_packets_;
    if (now - window_start_ >= kWindowMs && window_packets_ >= kWindowPackets)
        close_window(media_ts, predicted, now);
    return t;
}

void ClockSkew::close_window(uint32_t media_ts, double predicted, int64_t now) {
    // A packet earlier than predicted proves the prediction late; all
    // packets of one window later than predicted may just have been
    // delayed, so the prediction is moved later only as far as the previous
    // window agrees.
    double floor = window_floor_ <= 0 ? window_floor_ : std::min(window_floor_, std::max(last_floor_, 0.0));
    last_floor_ = window_floor_;
    window_start_ = now;
    window_packets_ = 0;
    if (std::fabs(floor) < kDeadBandMs) floor = 0;
    // Rebase at this packet, moved onto the floor, so that the following
    // packets continue from it at the corrected rate (and a long stream's
    // ticks since the base never outgrow their 32 bits).
    base_ts_ = media_ts;
    base_time_ = predicted + floor;
    if (floor == 0) return;
    last_floor_ -= floor;
    // The floor gathered since the last correction is the slope of the
    // rate's error; the first correction after an anchor is mostly the
    // anchor packet's own delay instead.
    double since = static_cast<double>(now - corrected_at_);
    if (!first_correction_ && since > 0)
        rate_ = std::clamp(rate_ + kRateGain * floor / since, 1.0 - kMaxSkew, 1.0 + kMaxSkew);
    first_correction_ = false;
    corrected_at_ = now;
}
