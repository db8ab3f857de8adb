// The distribution of one target's round trips, from its probes' outcomes as
// sorvane_outcomes() hands them over: counts of replies and copies, order
// statistics, jitter and reordering. The library's own figures (mean, RMS,
// standard deviation, loss, score) and its ranking are left as they are.
//
// Definitions (tests/data/derived_figures.json holds cases worked by hand,
// read by the C++, Python and Node tests alike):
// - A probe is a distinct sequence number. Its first reply is the record with
//   copy 0; records with copy 1, 2 ... are duplicates; copy -1 is a probe
//   that got no reply (lost).
// - min, median, p90, p99 and max are over the first replies' round trips
//   only, so that copies neither hide loss nor stretch the tail. Percentiles
//   interpolate linearly between the closest ranks: for n sorted values
//   x[0..n-1] and a fraction q, h = (n - 1) q and the value is
//   x[floor h] + (h - floor h) (x[floor h + 1] - x[floor h]) — the median of
//   an even count is the mean of the middle two (numpy's default, R's type 7,
//   Python's statistics.quantiles(method="inclusive")).
// - jitter: RFC 3550's interarrival estimate over the probes that got a first
//   reply, in sequence order, each against the previous such probe:
//   D = rtt(i) - rtt(i-1), J += (|D| - J) / 16, from J = 0.
// - ipdv: the mean absolute difference of round trips (RFC 3393) over pairs
//   of consecutive sequence numbers that both got a first reply.
// - reordered: first replies that arrived after the first reply of a probe
//   sent later.
// Figures that need a reply (min ... max) or a pair of them (jitter, ipdv)
// are absent when there is none.
#pragma once

#include <sorvane.h>

#include <cstdint>
#include <vector>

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
    double unique_loss_percent() const;
};

// From one target's outcomes in any order.
derived_figures derive_figures(const std::vector<probe_outcome>& outcomes);

// A run's figures over several targets: the counts summed, the order
// statistics over every first reply pooled, jitter and ipdv the mean of the
// targets' that have them.
derived_figures pool_figures(const std::vector<const std::vector<probe_outcome>*>& targets);

// The linearly interpolated quantile (see above) of ascending `sorted`;
// `fraction` in [0, 1]. 0 for an empty vector.
double quantile_of_sorted(const std::vector<double>& sorted, double fraction);

// The first replies' round trips in milliseconds, ascending.
std::vector<double> first_reply_ms(const std::vector<probe_outcome>& outcomes);

} // namespace probe
