// sorvane-probe --watch SECONDS: the same measurement again and again, one
// starting every SECONDS (or as soon as the last one ended, never two at a
// time), until Ctrl-C or SIGTERM end it after the current one.
#pragma once

#include "cli/command_line.h"
#include "measurement/measure.h"
#include "output/format.h"
#include "output/sparkline.h"

#include <map>
#include <vector>

#include <chrono>
#include <string>

namespace probe {

// JSON: one object a line (JSON Lines), the measurement's fields after
// "timestamp". CSV: the header once, every row after a timestamp column.
// Table: the ranking redrawn under a line with the time.
// `view` is the table's (see format_table).
std::string watch_entry(const measurement& result, output_format format,
                        const std::string& timestamp, int sequence, bool redraw,
                        const table_view& view = table_view());

// The table's strip of recent means: each row's library mean in the latest
// `kept` measurements, by row_key, oldest first (absent when it did not
// answer).
void remember_means(const measurement& result, size_t kept,
                    std::map<uint32_t, std::vector<optional_ms>>* recent);
constexpr size_t recent_means_kept = strip_width;

// UTC with milliseconds: "2026-12-24T13:45:07.250Z".
std::string utc_timestamp();

// When the next measurement starts, given when the last one started: one
// interval after that (start to start), or `now` when that moment has passed
// (a measurement longer than the interval, a process stopped for a while);
// missed starts are not made up.
std::chrono::steady_clock::time_point
next_watch_start(std::chrono::steady_clock::time_point last_start,
                 std::chrono::steady_clock::duration interval,
                 std::chrono::steady_clock::time_point now);

// Returns 0 once stopped.
int watch(const options& opts);

} // namespace probe
