// The senders' pause: a lower bound that stays close to the time asked, on
// Windows with a high-resolution waitable timer where Sleep alone would not.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

double seconds_of(int count, uint32_t ms) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        g_platform.sleep_ms(ms);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 100 pauses of 1 ms: never shorter than asked, and with generous slack far
// from the 1.56 s that whole 15.6 ms timer ticks would take.
TEST(Sleep, OneMillisecondPausesHoldAndStayShort) {
    double seconds = seconds_of(100, 1);
    EXPECT_GE(seconds, 0.100);
    EXPECT_LT(seconds, 0.500);
}

TEST(Sleep, LongerPausesAreLowerBounds) {
    EXPECT_GE(seconds_of(4, 5), 0.020);
}

#if defined(_WIN32)
// The timer is looked up at run time; where it exists (Windows 10 1803 and
// later, and Wine) its pauses are lower bounds that stay close to the time
// asked, whichever way sleep_ms has chosen.
TEST(Sleep, HighResolutionTimerPausesHold) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(plat_timer_sleep_ms(1));
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.100);
    EXPECT_LT(seconds, 0.500);
    std::string method = plat_sleep_method();
    EXPECT_TRUE(method == "Sleep" || method == "high-resolution waitable timer") << method;
}
#else
TEST(Sleep, PosixSleepsWithNanosleep) {
    EXPECT_EQ(std::string(plat_sleep_method()), "nanosleep");
}
#endif

} // namespace
