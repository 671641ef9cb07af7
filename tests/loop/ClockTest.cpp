/*
 * Checks loop::Clock's millisecond readings from three sources. The default system source must
 * never go backwards. An injected 64-bit source installed with Clock::set is read unchanged. An
 * injected 32-bit source is widened across its wrap into a growing 64-bit count. Passing nullptr
 * to set restores the system source.
 */
#include "loop/Clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

uint64_t reading64 = 0;
uint64_t source64() { return reading64; }
uint32_t reading32 = 0;
uint32_t source32() { return reading32; }

class ClockTest : public ::testing::Test {
protected:
    // The source set by Clock::set is shared by the whole process, so each test restores the
    // system clock for the tests after it.
    void TearDown() override { loop::Clock::set(nullptr); }
};

TEST_F(ClockTest, TheSystemClockNeverGoesBack) {
    EXPECT_FALSE(loop::Clock::injected());
    const uint64_t a = loop::Clock::now_ms();
    const uint64_t b = loop::Clock::now_ms();
    EXPECT_GE(b, a);
    EXPECT_GE(loop::Clock::system_ms(), a);
}

TEST_F(ClockTest, AnInjected64BitSourceIsReadAsItIs) {
    loop::Clock::set(source64);
    EXPECT_TRUE(loop::Clock::injected());
    reading64 = 5'000'000'000ull;
    EXPECT_EQ(loop::Clock::now_ms(), 5'000'000'000ull);
    reading64 += 750;
    EXPECT_EQ(loop::Clock::now_ms(), 5'000'000'750ull);
    loop::Clock::set(nullptr);
    EXPECT_FALSE(loop::Clock::injected());
}

TEST_F(ClockTest, AnInjected32BitSourceIsWidenedAcrossItsWrap) {
    reading32 = 0xFFFFFF00u;
    loop::Clock::set(source32);
    const uint64_t start = loop::Clock::now_ms();
    EXPECT_EQ(start, 0xFFFFFF00u);
    reading32 = 0x100u;  // wrapped: 0x200 ms later
    EXPECT_EQ(loop::Clock::now_ms(), start + 0x200u);
    // From 0x100 to 0x300 is 0x200 more, so the total since start reaches 0x400.
    reading32 = 0x300u;
    EXPECT_EQ(loop::Clock::now_ms(), start + 0x400u);
    // Setting the source again starts the widening afresh.
    reading32 = 7;
    loop::Clock::set(source32);
    EXPECT_EQ(loop::Clock::now_ms(), 7u);
}

}  // namespace
