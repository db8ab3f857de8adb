// What sorvane-probe is asked to do, whichever mode reads it: the record
// the command line fills in, read by the measurement's callers, the outputs
// and the exporter.
#pragma once

#include "domain/address_block.h"
#include "domain/target.h"

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

enum class output_format { table, json, csv };

struct options {
    std::vector<listed_target> targets;
    int rounds = default_rounds;
    timestamp_source timestamps = timestamp_source::user; // --timestamps
    family_choice family = family_choice::by_default;     // -4, -6, --family
    output_format format = output_format::table;
    bool progress = true;
    // --serve ADDR:PORT: answer measurements over HTTP instead of making one;
    // --rounds is then the default of a request that names none.
    bool serve = false;
    std::string serve_host;
    uint16_t serve_port = 0;
    // --allow-target CIDR (repeatable): /probe measures only addresses inside
    // these blocks; empty allows every address.
    std::vector<address_block> allowed_targets;
    // --max-run-seconds: a /probe request whose measurement would take longer
    // is refused; a shared run never grows past it either.
    double max_run_seconds = 50;
    // --rtt-buckets B1,B2,...: the sorvane_rtt_seconds bounds of /probe, in
    // seconds; empty: the exporter's defaults.
    std::vector<double> rtt_buckets;
    // --run-workers N: worker processes the exporter makes its runs in, so
    // that runs overlap; 0 makes them in the exporter itself, one at a time.
    int run_workers = 4;
    // --watch SECONDS: a measurement every SECONDS, start to start; 0 is once.
    double watch_seconds = 0;
    bool all_figures = false; // --all-figures: every derived figure in the table
    bool strips = false;      // --strips: each target's distribution as a strip
    bool wide = false;        // --wide: the full table on a narrow terminal too
    std::string samples_path; // --samples FILE: every probe's outcome, JSON Lines
    std::string plot_path;    // --plot FILE: the ranking drawn as SVG
};

} // namespace probe
