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

#endif
