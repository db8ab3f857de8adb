// Derived figures for the tests' fixtures, made by the measurement entry's
// own figures code from outcomes written by hand, and read as the prober
// reads the entry's.
#pragma once

#include "measure/figures.h"
#include "measurement/measure.h"

#include <vector>

namespace probe_test {

inline probe::derived_figures figures_of(const std::vector<probe_outcome>& outcomes) {
    sorvane_figures f = {};
    derive_figures(outcomes.data(), static_cast<uint32_t>(outcomes.size()), &f);
    return probe::derived_of(f);
}

// The list's figures over answered targets' outcomes, as the entry pools them.
inline probe::derived_figures
pooled_figures_of(const std::vector<const std::vector<probe_outcome>*>& targets) {
    std::vector<sorvane_figures> own(targets.size());
    std::vector<const sorvane_figures*> each;
    std::vector<uint32_t> round_trips_us;
    for (size_t i = 0; i < targets.size(); ++i) {
        const std::vector<probe_outcome>& outcomes = *targets[i];
        derive_figures(outcomes.data(), static_cast<uint32_t>(outcomes.size()), &own[i]);
        append_first_replies(outcomes.data(), static_cast<uint32_t>(outcomes.size()),
                             &round_trips_us);
        each.push_back(&own[i]);
    }
    sorvane_figures pooled = {};
    pool_figures(each, &round_trips_us, &pooled);
    return probe::derived_of(pooled);
}

} // namespace probe_test
