// The senders' pause: a lower bound that stays close to the time asked, on
// Windows with a high-resolution waitable timer where Sleep alone would not.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

// Pauses in microseconds, as the senders' schedule asks for what is left
// of a pause: each lasts at least the time asked, also below and across
// whole milliseconds; 0 returns at once.
TEST(Sleep, MicrosecondPausesAreLowerBounds) {
    for (uint32_t us : {1u, 300u, 999u, 1001u, 2500u}) {
        auto start = std::chrono::steady_clock::now();
        g_platform.sleep_us(us);
        auto lasted = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_GE(lasted.count(), us) << us;
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        g_platform.sleep_us(0);
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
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

// The timer counts in 100 ns units: a pause of 3 ms first arms it for 30,000
// of them, and any re-arming (the timer fired early by the performance
// counter) is for what is left, less than that. Under Wine a timer wait runs
// long whatever it was given, so only the due times show a wrong unit.
std::vector<int64_t> g_due_times;
plat_timer_arm g_real_arm = nullptr;

int recording_arm(void* timer, int64_t due_100ns) {
    g_due_times.push_back(due_100ns);
    return g_real_arm(timer, due_100ns);
}

TEST(Sleep, HighResolutionTimerIsGivenHundredNanosecondUnits) {
    g_real_arm = g_plat_arm_timer;
    g_plat_arm_timer = recording_arm;
    g_due_times.clear();
    bool slept = plat_timer_sleep_ms(3);
    g_plat_arm_timer = g_real_arm;
    ASSERT_TRUE(slept);
    ASSERT_FALSE(g_due_times.empty());
    EXPECT_EQ(g_due_times.front(), -30000);
    for (size_t i = 1; i < g_due_times.size(); ++i) {
        EXPECT_LT(g_due_times[i], 0);
        EXPECT_GT(g_due_times[i], -30000);
    }
}
#else
TEST(Sleep, PosixSleepsWithNanosleep) {
    EXPECT_EQ(std::string(plat_sleep_method()), "nanosleep");
}
#endif

} // namespace
