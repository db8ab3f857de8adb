/*
 * Turns the configured percentages and milliseconds into random decisions, with one generator
 * serving loss, duplication and jitter in the order of the calls.
 */
#include "engine/echo_impairment.h"

#include <cmath>
#include <cstdio>

namespace echo {

bool impaired(const impairment& imp) {
    return imp.delay_ms > 0 || imp.jitter_ms > 0 || imp.loss_percent > 0 ||
           imp.duplicate_percent > 0;
}

std::string describe(const impairment& imp) {
    if (!impaired(imp)) {
        return "no impairment";
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "IMPAIRED: delay %g ms, jitter %g ms, loss %g %%, duplicate %g %%", imp.delay_ms,
                  imp.jitter_ms, imp.loss_percent, imp.duplicate_percent);
    return text;
}

// 0 and 100 are settled without a draw, so they are exact and leave the generator's sequence where
// it was.
bool impairer::chance(double percent) {
    if (percent <= 0) {
        return false;
    }
    if (percent >= 100) {
        return true;
    }
    std::uniform_real_distribution<double> draw(0.0, 100.0);
    return draw(rng_) < percent;
}

bool impairer::lose(const impairment& imp) {
    return chance(imp.loss_percent);
}

bool impairer::duplicate(const impairment& imp) {
    return chance(imp.duplicate_percent);
}

// Delay 10 with jitter 20 draws from -10 to 30 ms; zero or less becomes 0, which callers take as
// send at once. 1.5 ms becomes 1,500.
uint64_t impairer::delay_us(const impairment& imp) {
    double ms = imp.delay_ms;
    if (imp.jitter_ms > 0) {
        std::uniform_real_distribution<double> draw(-imp.jitter_ms, imp.jitter_ms);
        ms += draw(rng_);
    }
    if (ms <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(std::llround(ms * 1000.0));
}

} // namespace echo
