// The record time estimator on simulated senders: no sockets, no clock but
// the simulated one.
#include "media/ClockSkew.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <vector>

namespace {

// A small generator of its own, so the simulated jitter is the same on
// every standard library.
struct Lcg {
    uint64_t state;
    // Uniform in [-1, 1].
    double next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0;
    }
};

struct SenderRun {
    std::vector<int64_t> real;   // ms; when the sender sent each packet (plus the base delay)
    std::vector<int64_t> stamp;  // ms; the estimator's record time
    double max_error = 0;        // largest |stamp - real| over the last half of the run, less the offset at its start
    int64_t max_backstep = 0;    // largest step back from the latest stamp so far
};

// A sender of 20 ms packets at 8 kHz whose clock runs `skew` off nominal,
// seen through a network adding a base delay of 50 ms and a jitter of up
// to `jitter_ms` either way, for `seconds`.
SenderRun simulate(double skew, double jitter_ms, int seconds, uint32_t first_ts = 1000) {
    ClockSkew clock;
    Lcg lcg{42};
    SenderRun run;
    const int packets = seconds * 50;
    int64_t latest = INT64_MIN;
    int64_t offset = 0;
    for (int i = 0; i < packets; ++i) {
        int64_t real = 1000 + 20 * static_cast<int64_t>(i) + 50;
        uint32_t ts = first_ts + static_cast<uint32_t>(std::llround(160.0 * i * (1.0 + skew)));
        int64_t arrival = real + std::llround(jitter_ms * lcg.next());
        int64_t t = i == 0 ? (clock.anchor(ts, arrival), arrival) : clock.stamp(ts, 0.125, arrival);
        run.real.push_back(real);
        run.stamp.push_back(t);
        if (i == packets / 2) offset = t - real;
        if (i >= packets / 2) run.max_error = std::max(run.max_error, std::fabs(static_cast<double>(t - real - offset)));
        if (latest != INT64_MIN) run.max_backstep = std::max(run.max_backstep, latest - t);
        latest = std::max(latest, t);
    }
    return run;
}

TEST(ClockSkewTest, ANominalSenderWithoutJitterKeepsTheStampsOfItsClock) {
    ClockSkew clock;
    clock.anchor(5000, 100);
    for (int i = 1; i < 50 * 600; ++i)
        ASSERT_EQ(clock.stamp(5000 + 160 * i, 0.125, 100 + 20 * i), 100 + 20 * i) << i;
    EXPECT_EQ(clock.rate(), 1.0);
}

TEST(ClockSkewTest, PacketsDelayedByTheNetworkKeepTheStampsOfTheClock) {
    // Delay only ever adds: a nominal sender's stamps stay exact.
    ClockSkew clock;
    Lcg lcg{7};
    clock.anchor(0, 0);
    for (int i = 1; i < 50 * 600; ++i) {
        int64_t late = std::llround(15.0 * (lcg.next() + 1.0));
        ASSERT_EQ(clock.stamp(160 * i, 0.125, 20 * i + late), 20 * i) << i;
    }
    EXPECT_EQ(clock.rate(), 1.0);
}

TEST(ClockSkewTest, ASenderThatStartsLateAndCatchesUpMovesOnceAndKeepsItsSpacing) {
    // A real encoder often sends its first frames late and then catches up
    // with its clock: 25 frames a second at 90 kHz, the first 20 frames (0.8
    // s) left 35 ms late, falling to on time. The stamps move once onto the
    // packets' true times; the rate stays nominal, so every other step keeps
    // the 40 ms of the sender's clock.
    for (int late_frames : {5, 20, 60}) {
        ClockSkew clock;
        std::vector<int64_t> stamps;
        for (int i = 0; i < 25 * 60; ++i) {
            int64_t late = i < late_frames ? 35 - 35 * i / late_frames : 0;
            int64_t arrival = 500 + 40 * static_cast<int64_t>(i) + late;
            uint32_t ts = 3600u * static_cast<uint32_t>(i);
            stamps.push_back(i == 0 ? (clock.anchor(ts, arrival), arrival) : clock.stamp(ts, 1.0 / 90.0, arrival));
        }
        int off_grid = 0;
        for (size_t i = 1; i < stamps.size(); ++i)
            if (stamps[i] - stamps[i - 1] != 40) ++off_grid;
        EXPECT_LE(off_grid, 1) << late_frames << " late frames";
        EXPECT_EQ(clock.rate(), 1.0) << late_frames << " late frames";
        // Locked to arrival: at most the first packet's own lateness after
        // the frames' true times.
        EXPECT_GE(stamps.back(), 500 + 40 * (25 * 60 - 1)) << late_frames << " late frames";
        EXPECT_LE(stamps.back(), 500 + 40 * (25 * 60 - 1) + 35) << late_frames << " late frames";
    }
}

constexpr double kBand = ClockSkew::kDeadBandMs + 2.0;

TEST(ClockSkewTest, StoredTimeFollowsTheRealTimeOfSkewedAndJitteredSenders) {
    const struct {
        const char* name;
        double skew;
        double jitter_ms;
        double max_error_ms;  // over the second half of the run
    } cases[] = {
        // A skewed clock is followed within the dead band (and a rounding).
        {"nominal", 0.0, 0.0, 0.5},
        {"1 % fast", 0.01, 0.0, kBand},
        {"1 % slow", -0.01, 0.0, kBand},
        // The floor is the earliest arrival: 20 ms before the mean delay.
        {"nominal, jitter 20 ms", 0.0, 20.0, 20.0 + kBand},
        {"1 % fast, jitter 20 ms", 0.01, 20.0, 20.0 + kBand},
        {"1 % slow, jitter 20 ms", -0.01, 20.0, 20.0 + kBand},
    };
    for (const auto& c : cases) {
        SenderRun run = simulate(c.skew, c.jitter_ms, 600);
        EXPECT_LE(run.max_error, c.max_error_ms) << c.name;
        std::printf("%-24s max error %4.1f ms, max step back %2lld ms, span error %+lld ms\n", c.name, run.max_error,
                    static_cast<long long>(run.max_backstep),
                    static_cast<long long>((run.stamp.back() - run.stamp.front()) - (run.real.back() - run.real.front())));
        // Never further out of order than the reorder window.
        EXPECT_LE(run.max_backstep, 100) << c.name;
        // The stored span is the real span (within the jitter at its ends).
        double span_error = static_cast<double>((run.stamp.back() - run.stamp.front()) -
                                                (run.real.back() - run.real.front()));
        EXPECT_LE(std::fabs(span_error), 2 * c.jitter_ms + kBand) << c.name;
    }
}

TEST(ClockSkewTest, AnHourOfAOnePercentFastSenderStoresItsRealSpan) {
    SenderRun run = simulate(0.01, 0.0, 3600);
    EXPECT_LE(std::fabs(static_cast<double>((run.stamp.back() - run.stamp.front()) -
                                            (run.real.back() - run.real.front()))),
              10.0);
    EXPECT_LE(run.max_backstep, 100);
}

TEST(ClockSkewTest, ALongNinetyKilohertzStreamOutlivesItsThirtyTwoBitTicks) {
    // Eight hours at 90 kHz pass 2^31 ticks: the clock goes on without
    // starting again at an arrival.
    ClockSkew clock;
    const double ms_per_tick = 1000.0f / 90000;  // the clock table's float
    clock.anchor(0xFFFF0000u, 0);
    int64_t worst = 0;
    for (int64_t i = 1; i <= 10 * 3600 * 8; ++i) {
        uint32_t ts = 0xFFFF0000u + static_cast<uint32_t>(9000 * i);
        int64_t now = 100 * i + (i % 4 == 1 ? 7 : 0);
        worst = std::max<int64_t>(worst, std::llabs(clock.stamp(ts, ms_per_tick, now) - 100 * i));
    }
    EXPECT_LE(worst, 2);
}

TEST(ClockSkewTest, AJumpOrRestartOfTheSendersStampsAnchorsAgainAtArrival) {
    ClockSkew clock;
    clock.anchor(100000, 1000);
    EXPECT_EQ(clock.stamp(100160, 0.125, 1020), 1020);
    EXPECT_EQ(clock.stamp(100000 + 8000 * 3600, 0.125, 1040), 1040);  // an hour ahead
    EXPECT_EQ(clock.stamp(100000 + 8000 * 3600 + 160, 0.125, 1060), 1060);
    EXPECT_EQ(clock.stamp(7, 0.125, 1080), 1080);  // restarted near zero
    EXPECT_EQ(clock.stamp(7 + 160, 0.125, 1100), 1100);
    // A reordered packet from just before the anchor lands just before it.
    EXPECT_EQ(clock.stamp(7 - 160, 0.125, 1120), 1060);
    // A stamp that would fall before time 0 anchors at arrival.
    ClockSkew early;
    early.anchor(8000, 10);
    EXPECT_EQ(early.stamp(0, 0.125, 30), 30);
}

TEST(ClockSkewTest, ARestartKeepsTheRateLearntOfTheSender) {
    ClockSkew clock;
    clock.anchor(0, 0);
    for (int i = 1; i < 50 * 120; ++i) clock.stamp(static_cast<uint32_t>(std::llround(161.6 * i)), 0.125, 20 * i);
    double rate = clock.rate();
    EXPECT_NEAR(rate, 1.0 / 1.01, 0.001);
    clock.stamp(123456789, 0.125, 200000);
    EXPECT_EQ(clock.rate(), rate);
}

}  // namespace
