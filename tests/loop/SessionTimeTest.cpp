/*
 * Tests loop::SessionTime, a process-wide clock read through a function installed with set, and
 * checks that reading it with no source exits the process.
 */
#include "loop/SessionTime.h"

#include <gtest/gtest.h>

namespace {

// This is a global because set takes a plain function, which cannot capture a local.
double reading = 0;
double source() { return reading; }

TEST(SessionTimeTest, ReadsThePublishedSourceRoundedOrCut) {
    loop::SessionTime::set(source);
    EXPECT_TRUE(loop::SessionTime::available());
    struct Case {
        double t;
        uint32_t rounded;
        uint32_t cut;
    } cases[] = {{0, 0, 0}, {1234.4, 1234, 1234}, {1234.6, 1235, 1234}, {-3.0, 0xFFFFFFFDu, 0}};
    for (const auto& c : cases) {
        reading = c.t;
        EXPECT_DOUBLE_EQ(loop::SessionTime::now(), c.t);
        if (c.t >= 0) EXPECT_EQ(loop::SessionTime::now_ms(), c.rounded) << c.t;
        EXPECT_EQ(loop::SessionTime::now_floor_ms(), c.cut) << c.t;
    }
    loop::SessionTime::set(nullptr);
    EXPECT_FALSE(loop::SessionTime::available());
}

TEST(SessionTimeTest, ReadingWithoutASourceEndsTheProcessWithAMessage) {
    loop::SessionTime::set(nullptr);
    EXPECT_EXIT(loop::SessionTime::now(), ::testing::ExitedWithCode(1), "no session clock yet");
}

}  // namespace
