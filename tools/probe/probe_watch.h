// sorvane-probe --watch SECONDS: the same measurement again and again, one
// starting every SECONDS (or as soon as the last one ended, never two at a
// time), until Ctrl-C or SIGTERM end it after the current one.
#pragma once

#include "probe_measure.h"
#include "probe_options.h"

#include <string>

namespace probe {

// JSON: one object a line (JSON Lines), the measurement's fields after
// "timestamp". CSV: the header once, every row after a timestamp column.
// Table: the ranking redrawn under a line with the time.
std::string watch_entry(const measurement& result, output_format format,
                        const std::string& timestamp, int sequence, bool redraw);

// UTC with milliseconds: "2026-12-24T13:45:07.250Z".
std::string utc_timestamp();

// Returns 0 once stopped.
int watch(const options& opts);

} // namespace probe
