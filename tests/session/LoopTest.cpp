// Loop mode: each new round starts from the event loop, never from inside
// the round that ended, so that the loop's other timers run between rounds.

#include <algorithm>

#include "tests/session/SessionTestSupport.h"
#include "tests/session/LoopFixture.h"

namespace session_test {
namespace {

using LoopTest = LoopFixture<SessionTest>;

TEST_F(LoopTest, ANewRoundStartsFromTheEventLoopWithTimersRunningBetweenRounds) {
    const std::size_t kUnits = 40;
    std::vector<Unit> units;
    for (uint32_t t = 0; t < kUnits; ++t) units.push_back(Unit{t, std::to_string(t)});
    write_recording(prefix("dense"), units, true, kUnits);
    one_medium("dense");
    settings.loop = 1;
    loop::Clock::set(jumping_clock);
    jumps_left = 5000;

    // A timer of the test that notes, each time it runs, how much was sent.
    struct Probe {
        Receiver* rx;
        std::vector<std::size_t> seen;
        Tcl_TimerToken token = nullptr;
        static void run(ClientData data) {
            auto* p = static_cast<Probe*>(data);
            p->seen.push_back(p->rx->drain().size());
            p->token = Tcl_CreateTimerHandler(0, run, data);
        }
    } probe{rx_.get(), {}};
    probe.token = Tcl_CreateTimerHandler(0, Probe::run, &probe);

    ASSERT_EQ(session->play(1.0f), 1);
    // The whole first round was due at once and went out inside play(); the
    // next one has not started inside it.
    EXPECT_EQ(rx_->drain().size(), kUnits);
    EXPECT_EQ(session->get_state(), MEDIA_PLAYING);
    ASSERT_TRUE(pump_until([&] { return rx_->drain().size() >= 3 * kUnits; }));
    Tcl_DeleteTimerHandler(probe.token);
    session->stop();
    // The test's timer ran after each of the first two rounds, before the
    // next one started.
    EXPECT_NE(std::find(probe.seen.begin(), probe.seen.end(), kUnits), probe.seen.end())
        << testing::PrintToString(probe.seen);
    EXPECT_NE(std::find(probe.seen.begin(), probe.seen.end(), 2 * kUnits), probe.seen.end())
        << testing::PrintToString(probe.seen);
    std::vector<std::string> tags = rx_->tags();
    for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i], std::to_string(i % kUnits)) << i;
}

}  // namespace
}  // namespace session_test
