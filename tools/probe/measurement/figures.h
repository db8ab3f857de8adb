// The distribution of a target's round trips as the outputs read it: the
// measurement entry's derived figures (counts of replies and copies, order
// statistics, jitter, reordering; their definitions are the library's, in
// src/measure/figures.h), each optional figure with whether it was measured.
#pragma once

#include "sorvane.h"

#include <cstdint>

namespace probe {

struct optional_ms {
    bool present = false;
    double ms = 0;
};

struct derived_figures {
    uint32_t probes = 0;         // distinct sequence numbers
    uint32_t unique_replies = 0; // probes with a first reply
    uint32_t duplicates = 0;     // copies beyond the first reply
    uint32_t lost = 0;           // probes without a reply
    uint32_t reordered = 0;
    optional_ms min, median, p90, p99, max;
    optional_ms jitter, ipdv;
    // Lost probes as a share of all probes, 0-100; 0 when nothing was sent.
    double unique_loss_percent = 0;
    // The library's record they were read from, which the outputs' table of
    // figures (output/figure_table.h) reads.
    sorvane_figures record = {};
};

} // namespace probe
