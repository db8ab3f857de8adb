// One request's answer taken out of a run it shared with other requests:
// its own targets only, in its own order, with its own texts, and ranked
// among themselves. No I/O, so that it can be tested alone.
#pragma once

#include "exporter/run_queue.h"
#include "measurement/measure.h"

#include <cstdint>
#include <vector>

namespace probe {

// The distinct endpoints of the request's planned targets that are to be
// measured (those with a run), in the order given.
std::vector<endpoint> endpoints_to_measure(const measurement_plan& own);

// `own` as planned for the request alone (its unresolved targets and its
// duplicates stay its own); the measured ones take their figures from
// `shared`, found by address and port. Ranks count only the request's own
// targets: its answered ones in the shared run's ranking, then the rest in
// the order given.
measurement answer_from_shared_run(const measurement_plan& own, const shared_result& shared);

} // namespace probe
