// sorvane-probe --samples FILE: every probe's outcome as one JSON object a
// line, for plotting or checking elsewhere. Fields: measurement (1, 2 ... with
// --watch), id, host and port as listed, sequence, sent_us (the library's
// clock, wrapping at 2^32), rtt_us (null when lost), lost, copy (0 for the
// first reply, 1, 2 ... for duplicates, -1 when lost) and arrival.
#pragma once

#include "measurement/measure.h"

#include <string>

namespace probe {

// The lines of one measurement: targets in the order listed, each probe by
// sequence, then copy. Targets that were not probed have none.
std::string format_samples(const measurement& result, int measurement_number);

} // namespace probe
