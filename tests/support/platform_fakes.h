// Helpers for tests that substitute entries of the platform table.
#ifndef SORVANE_TESTS_PLATFORM_FAKES_H
#define SORVANE_TESTS_PLATFORM_FAKES_H

#include "platform/platform.h"

// Restores the real platform table when it goes out of scope.
struct platform_guard {
    platform_guard() : saved(g_platform) {}
    ~platform_guard() {
        g_platform = saved;
    }
    platform_guard(const platform_guard&) = delete;
    platform_guard& operator=(const platform_guard&) = delete;
    platform_ops saved;
};

// The real table but for a counter a hundred times the real rate, so that
// the 1.5 s grace of a run passes in 15 ms; lock-free, unlike the fault
// platform's clock, and monotonic from the moment it is installed. The whole
// table is restored when it goes, with whatever else a test replaced.
struct hurried_clock {
    hurried_clock() {
        real_ticks() = g_platform.counter_ticks;
        g_platform.counter_ticks = ticks;
    }
    static int64_t ticks() {
        return real_ticks()() * 100;
    }
    static int64_t (*&real_ticks())() {
        static int64_t (*saved)() = nullptr;
        return saved;
    }
    platform_guard guard; // made before the body runs: saves the real table
};

#endif
