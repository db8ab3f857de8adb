// The derived figures as the outputs show them: one row a figure, which the
// table and its run line, JSON, CSV and the exporter's gauges all read, in
// this order (the table shows the times first, then the rest). A new figure
// is its computation in the library (src/measure/figures.cpp, a field of
// sorvane_figures) and one row here.
#pragma once

#include "measurement/figures.h"

#include "sorvane.h"

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

enum class figure_unit {
    count,   // a whole number, as it is in every output
    ms,      // milliseconds; the gauge is in seconds
    percent, // 0-100; the gauge is a ratio, 0-1
};

enum class table_place {
    none,        // in JSON, CSV and the gauges only
    all_figures, // in the table with --all-figures
    by_default,  // in every table, the narrow ones too
};

struct figure_row {
    const char* key; // the JSON key and the CSV column
    figure_unit unit;
    // The SORVANE_HAS_* bit without which the figure was not measured; 0
    // for one every probed target has.
    uint32_t present_bit;
    // An order statistic of the first replies: its gauge follows the
    // histogram, and consecutive ones share their unit in the run line.
    bool order_statistic;
    double (*value)(const sorvane_figures& figures);
    table_place place;
    const char* heading;    // in the table and the run line, before the unit
    const char* gauge;      // the exporter's family; nullptr: none
    const char* gauge_help; // its HELP text
};

inline constexpr figure_row figure_table[] = {
    {"probes", figure_unit::count, 0, false,
     [](const sorvane_figures& f) -> double { return f.probes; }, table_place::none, nullptr,
     nullptr, nullptr},
    {"unique_replies", figure_unit::count, 0, false,
     [](const sorvane_figures& f) -> double { return f.unique_replies; }, table_place::all_figures,
     "unique", "sorvane_unique_replies", "Probes of the target that got a reply of their own."},
    {"duplicates", figure_unit::count, 0, false,
     [](const sorvane_figures& f) -> double { return f.duplicates; }, table_place::all_figures,
     "dup", "sorvane_duplicate_replies",
     "Copies of replies: replies beyond each probe's first. sorvane_replies counts them too."},
    {"lost", figure_unit::count, 0, false,
     [](const sorvane_figures& f) -> double { return f.lost; }, table_place::none, nullptr, nullptr,
     nullptr},
    {"reordered", figure_unit::count, 0, false,
     [](const sorvane_figures& f) -> double { return f.reordered; }, table_place::all_figures,
     "reordered", "sorvane_reordered_replies",
     "First replies of the target that arrived after the first reply of a later probe."},
    {"unique_loss_percent", figure_unit::percent, 0, false,
     [](const sorvane_figures& f) { return f.unique_loss_percent; }, table_place::none, nullptr,
     "sorvane_unique_loss_ratio",
     "Share of the target's probes that got no reply at all, 0 to 1; copies do not count."},
    {"min_ms", figure_unit::ms, SORVANE_HAS_QUANTILES, true,
     [](const sorvane_figures& f) { return f.min_ms; }, table_place::all_figures, "min",
     "sorvane_rtt_min_seconds", "Fastest first reply of the target."},
    {"median_ms", figure_unit::ms, SORVANE_HAS_QUANTILES, true,
     [](const sorvane_figures& f) { return f.median_ms; }, table_place::all_figures, "median",
     "sorvane_rtt_median_seconds", "Median round trip of the target's first replies."},
    {"p90_ms", figure_unit::ms, SORVANE_HAS_QUANTILES, true,
     [](const sorvane_figures& f) { return f.p90_ms; }, table_place::by_default, "p90",
     "sorvane_rtt_p90_seconds",
     "90th percentile of the target's first replies' round trips, interpolated between the "
     "closest ranks."},
    {"p99_ms", figure_unit::ms, SORVANE_HAS_QUANTILES, true,
     [](const sorvane_figures& f) { return f.p99_ms; }, table_place::all_figures, "p99",
     "sorvane_rtt_p99_seconds",
     "99th percentile of the target's first replies' round trips, interpolated between the "
     "closest ranks."},
    {"max_ms", figure_unit::ms, SORVANE_HAS_QUANTILES, true,
     [](const sorvane_figures& f) { return f.max_ms; }, table_place::all_figures, "max",
     "sorvane_rtt_max_seconds", "Slowest first reply of the target."},
    {"jitter_ms", figure_unit::ms, SORVANE_HAS_JITTER, false,
     [](const sorvane_figures& f) { return f.jitter_ms; }, table_place::by_default, "jitter",
     "sorvane_rtt_jitter_seconds",
     "Jitter of the target's first replies in the order sent: the RFC 3550 interarrival "
     "estimate."},
    {"ipdv_ms", figure_unit::ms, SORVANE_HAS_IPDV, false,
     [](const sorvane_figures& f) { return f.ipdv_ms; }, table_place::all_figures, "ipdv",
     "sorvane_rtt_ipdv_seconds",
     "Mean absolute difference of the round trips of consecutive probes (RFC 3393 IPDV)."},
};

struct figure_value {
    bool present = false;
    double value = 0;
};

// A target's or the run's figure: absent unless `probed` and its bit is set.
figure_value figure_of(const figure_row& row, const derived_figures& figures, bool probed);

// The rows the table shows, in its order: the times, then the rest; with
// `all` every row that has a place in it, else those shown by default.
std::vector<const figure_row*> table_figures(bool all);

// The unit after a figure's value: " ms", " %" or nothing for a count.
const char* unit_suffix(const figure_row& row);
// "p90 (ms)", "unique": the full table's heading.
std::string table_heading(const figure_row& row);
// "p90 ms": the narrow table's heading.
std::string compact_heading(const figure_row& row);
// The value in base units, as the gauge shows it.
double gauge_value(const figure_row& row, double value);

} // namespace probe
