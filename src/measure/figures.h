// The distribution of a target's round trips, from its probes' outcomes:
// counts of replies and copies, order statistics, jitter and reordering.
// The library's own figures (mean, RMS, standard deviation, loss, score) are
// the run's and are not touched here.
//
// Definitions (tests/data/derived_figures.json holds cases worked by hand):
// - A probe is a distinct sequence number. Its first reply is the record with
//   copy 0; records with copy 1, 2 ... are duplicates; copy -1 is a probe
//   that got no reply (lost).
// - min, median, p90, p99 and max are over the first replies' round trips
//   only, so that copies neither hide loss nor stretch the tail. Percentiles
//   interpolate linearly between the closest ranks: for n sorted values
//   x[0..n-1] and a fraction q, h = (n - 1) q and the value is
//   x[floor h] + (h - floor h) (x[floor h + 1] - x[floor h]); the median of
//   an even count is the mean of the middle two.
// - jitter: RFC 3550's interarrival estimate over the probes that got a first
//   reply, in sequence order, each against the previous such probe:
//   D = rtt(i) - rtt(i-1), J += (|D| - J) / 16, from J = 0.
// - ipdv: the mean absolute difference of round trips (RFC 3393) over pairs
//   of consecutive sequence numbers that both got a first reply.
// - reordered: first replies that arrived after the first reply of a probe
//   sent later.
// Figures that need a reply (min ... max) or a pair of them (jitter, ipdv)
// are absent when there is none: their SORVANE_HAS_* bit stays clear.
#ifndef SORVANE_MEASURE_FIGURES_H
#define SORVANE_MEASURE_FIGURES_H

#include "sorvane.h"

#include <cstdint>
#include <vector>

// Writes the derived figures of one target's outcomes (any order) into
// `figures`: the counts, min ... max, jitter, ipdv, unique_loss_percent and
// their present bits. The library's figures are left as they are.
void derive_figures(const probe_outcome* outcomes, uint32_t count, sorvane_figures* figures);

// The first replies' round trips in microseconds, in the order given.
void append_first_replies(const probe_outcome* outcomes, uint32_t count,
                          std::vector<uint32_t>* round_trips_us);

// The list's derived figures from its answered targets' own (in list order)
// and every first reply of theirs: counts summed, the order statistics over
// the pooled round trips (sorted here), jitter and ipdv the mean of the
// targets' that have them.
void pool_figures(const std::vector<const sorvane_figures*>& targets,
                  std::vector<uint32_t>* round_trips_us, sorvane_figures* pooled);

// The linearly interpolated quantile (see above) of ascending `sorted`;
// `fraction` in [0, 1]. 0 for an empty vector.
double quantile_of_sorted(const std::vector<double>& sorted, double fraction);

#endif
