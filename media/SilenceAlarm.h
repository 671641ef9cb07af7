#pragma once
// The "no data" alarm of a recording medium: raised when the medium has
// heard nothing for the threshold, cleared when data comes again. The
// caller owns the clock: it passes the present time and the time of the
// last datagram (or of the start of recording, before the first one), so
// that the same rules serve the live recorder and the tests.

#include <cstdint>

class SilenceAlarm {
public:
    // Ten seconds without a datagram while recording is worth telling.
    static constexpr uint64_t kDefaultThresholdMs = 10000;

    enum class Change { kNone, kRaised, kCleared };

    explicit SilenceAlarm(uint64_t threshold_ms = kDefaultThresholdMs) : threshold_ms_(threshold_ms) {}

    // Looks at the medium at now_ms; last_data_ms is when it last heard a
    // datagram. Says whether the alarm went up or down with this look; a
    // last datagram after now (clocks of two sources) counts as data now.
    Change update(uint64_t now_ms, uint64_t last_data_ms);
    // Recording stopped: a raised alarm is cleared (kCleared), else kNone.
    Change reset();

    bool raised() const { return raised_; }
    uint64_t threshold_ms() const { return threshold_ms_; }
    // Silent time at the last update (0 while data flows).
    uint64_t silent_ms() const { return silent_ms_; }

private:
    uint64_t threshold_ms_;
    bool raised_ = false;
    uint64_t silent_ms_ = 0;
};
