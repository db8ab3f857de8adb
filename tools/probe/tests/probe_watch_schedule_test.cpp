// When --watch starts its next measurement: start to start, and never making
// up starts that were missed.
#include "cli/watch.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using std::chrono::milliseconds;

const std::chrono::steady_clock::time_point t0{std::chrono::seconds(1000)};

// The next start, in milliseconds after t0, with a 3 s interval.
long long next_start_ms(long long last_start_ms, long long now_ms) {
    auto next = probe::next_watch_start(t0 + milliseconds(last_start_ms), std::chrono::seconds(3),
                                        t0 + milliseconds(now_ms));
    return std::chrono::duration_cast<milliseconds>(next - t0).count();
}

TEST(WatchSchedule, StartToStartWithoutMakingUpMissedStarts) {
    struct {
        const char* name;
        long long last_start_ms;
        long long now_ms; // when the last measurement ended
        long long next_ms;
    } cases[] = {
        // A 1.6 s measurement every 3 s: the next begins 3 s after the last
        // began, not 3 s after it ended.
        {"short_measurement", 0, 1600, 3000},
        {"ended_on_the_next_start", 0, 3000, 3000},
        // Longer than the interval: at once.
        {"long_measurement", 0, 4000, 4000},
        // Stopped (SIGSTOP) for several intervals: one start now...
        {"stopped_for_ten_seconds", 0, 11000, 11000},
        // ...and the next an interval after it, not the missed ones back to back.
        {"after_the_pause", 11000, 12600, 14000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_start_ms(c.last_start_ms, c.now_ms), c.next_ms) << c.name;
    }
}

} // namespace
