// Orders the results best first and hands them to the host's callbacks.
#ifndef SORVANE_ANALYSIS_RANKING_H
#define SORVANE_ANALYSIS_RANKING_H

#include "sorvane.h"

// Reorders the list in place, without allocating, in N log N, as the stable
// insertion sort that defines it would: usable targets by ascending score
// (equal ones in list order), then the failed ones, each later failed node
// in front of the earlier ones.
void rank_targets(probe_result* result);

// Calls on_target for each node in list order, then on_summary once; null
// callbacks are skipped.
void report_results(probe_result* result, target_callback on_target, summary_callback on_summary);

#endif
