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
    first_window_ = true;
    moved_once_ = false;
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
    if (now - window_start_ >= (first_window_ ? kFirstWindowMs : kWindowMs) && window_packets_ >= kWindowPackets)
        close_window(media_ts, predicted, now);
    return t;
}

void ClockSkew::close_window(uint32_t media_ts, double predicted, int64_t now) {
    window_start_ = now;
    window_packets_ = 0;
    // Rebase at this packet, so that a long stream's ticks since the base
    // never outgrow their 32 bits.
    base_ts_ = media_ts;
    base_time_ = predicted;
    if (first_window_) {
        // The first window's floor is the anchor packet's own delay: it is
        // kept as the reference, and only a drift from it is corrected.
        first_window_ = false;
        reference_ = window_floor_;
        last_floor_ = 0;
        corrected_at_ = now;
        return;
    }
    // A packet earlier than predicted proves the prediction late; all
    // packets of one window later than predicted may just have been
    // delayed, so the prediction is moved later only as far as the previous
    // window agrees.
    double drift = window_floor_ - reference_;
    double floor = drift <= 0 ? drift : std::min(drift, std::max(last_floor_, 0.0));
    last_floor_ = drift;
    if (std::fabs(floor) < kDeadBandMs) return;
    // Move onto the floor. The first correction after the reference only
    // moves: the reference itself may have been taken while the sender was
    // still catching up after its start (a first few packets that all left
    // late), and such a step says nothing about its clock's rate. A drift
    // that goes on after it is the clock's: each later correction also
    // corrects the rate by the slope gathered since the previous one.
    base_time_ += floor;
    last_floor_ -= floor;
    double since = static_cast<double>(now - corrected_at_);
    if (moved_once_ && since > 0)
        rate_ = std::clamp(rate_ + kRateGain * floor / since, 1.0 - kMaxSkew, 1.0 + kMaxSkew);
    moved_once_ = true;
    corrected_at_ = now;
}
