// The senders' pause: a lower bound that stays close to the time asked, and
// on Windows the high-resolution waitable timer where the system has one.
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

TEST(Sleep, MethodIsTheSystemsFinest) {
#if defined(_WIN32)
    EXPECT_EQ(std::string(plat_sleep_method()), "high-resolution waitable timer");
#else
    EXPECT_EQ(std::string(plat_sleep_method()), "nanosleep");
#endif
}

} // namespace
