#pragma once
// The record time of a source's packets, from their media time stamps and
// their arrival times.
//
// Stamping from the media clock removes the network's jitter, but a sender
// whose clock does not run at its nominal rate would be stored stretched or
// squeezed, and drift away from the session clock. The estimator therefore
// follows the media clock between packets and locks it to arrival time: over
// windows of a few seconds it takes the earliest arrival relative to the
// prediction (network delay only ever adds to it), moves the prediction onto
// that floor once it has drifted from the first window's floor (the anchor
// packet's own delay) by more than a small dead band (at once when packets
// came earlier than predicted, only when two windows agree when they all
// came later), and, from the second correction on, corrects its rate by the
// slope measured since the previous correction, as a jitter buffer does. A sender at its nominal
// rate keeps exactly the stamps of its media clock.
#include <cstdint>

class ClockSkew {
public:
    // Length of a measuring window (arrival time) and fewest packets in it.
    static constexpr int64_t kWindowMs = 2000;
    static constexpr int kWindowPackets = 4;
    // The first window after an anchor is short: its floor is the reference
    // (the anchor packet's own delay), before a skewed clock drifts far.
    static constexpr int64_t kFirstWindowMs = 250;
    // Drifts of the floor smaller than this are left alone: a window
    // without any packet at the least delay, rounding to whole ms. A sender
    // at its nominal rate is thus never corrected and keeps the exact
    // spacing of its clock.
    static constexpr double kDeadBandMs = 6.0;
    // Part of the measured slope corrected at a correction.
    static constexpr double kRateGain = 0.8;
    // The rate correction stays within this fraction of the nominal rate.
    static constexpr double kMaxSkew = 0.1;

    // A prediction further than this from the arrival time anchors again.
    static constexpr int64_t kMaxDriftMs = 5000;

    // Starts again: the packet stamped `media_ts` arrived at `now` (ms). The
    // rate estimate is kept (the sender's oscillator has not changed).
    void anchor(uint32_t media_ts, int64_t now);

    // The record time (ms) of a packet stamped `media_ts`, a tick being
    // `ms_per_tick` ms, arrived at `now`. A prediction further than the
    // drift limit from `now`, or before time 0, anchors the clock again at
    // the packet (a sender that restarted or jumped its stamps).
    int64_t stamp(uint32_t media_ts, double ms_per_tick, int64_t now);

    // Arrival ms per nominal media ms (1 for a sender at its nominal rate).
    double rate() const { return rate_; }

private:
    void close_window(uint32_t media_ts, double predicted, int64_t now);

    uint32_t base_ts_ = 0;     // media time stamp at base_time_
    double base_time_ = 0;     // ms; record time of base_ts_
    double rate_ = 1.0;
    int64_t window_start_ = 0;
    double window_floor_ = 0;  // earliest arrival minus prediction in the window
    int window_packets_ = 0;
    double last_floor_ = 0;     // the previous window's floor, in the present prediction
    int64_t corrected_at_ = 0;     // ms; arrival time of the last correction (or the anchor)
    double reference_ = 0;         // the first window's floor: the anchor packet's own delay
    bool first_window_ = true;
    bool moved_once_ = false;      // a correction has moved the stamps since the reference
};
