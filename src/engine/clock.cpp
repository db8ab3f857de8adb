/*
 * Scales the platform's monotonic counter to microseconds and keeps the low 32 bits, wrapping
 * about every 71.6 minutes.
 */
#include "engine/clock.h"

#include "platform/platform.h"

uint32_t clock_micros() {
    int64_t frequency = g_platform.counter_frequency();
    int64_t ticks = g_platform.counter_ticks();
    double micros = static_cast<double>(ticks) * 1000000.0 / static_cast<double>(frequency);
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(micros)));
}
