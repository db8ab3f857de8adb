#include "engine/clock.h"

#include "platform/platform.h"

static int64_t micros_of(int64_t ticks, int64_t frequency) {
    double micros = static_cast<double>(ticks) * 1000000.0 / static_cast<double>(frequency);
    return static_cast<int64_t>(micros);
}

int64_t clock_micros_of_ticks(int64_t ticks) {
    return micros_of(ticks, g_platform.counter_frequency());
}

// The frequency first, then the ticks: the reading is as close as it can be
// to the moment the call returns.
int64_t clock_micros_wide() {
    int64_t frequency = g_platform.counter_frequency();
    return micros_of(g_platform.counter_ticks(), frequency);
}

uint32_t clock_micros() {
    return static_cast<uint32_t>(static_cast<uint64_t>(clock_micros_wide()));
}
