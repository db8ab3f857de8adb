// Library runs merged into one ranked list: each run's results taken into
// the reports of its targets, the reports ranked across runs, the list's
// figures formed over every answered target.
#ifndef SORVANE_MEASURE_MERGE_H
#define SORVANE_MEASURE_MERGE_H

#include "sorvane.h"

#include <cstdint>
#include <vector>

// Takes a run's result into the reports of its targets (a probe_target's id
// is its endpoint index + 1) and keeps each one's place in the run's own
// ranking in `library_rank`. After a completed run a target is answered
// (PROBE_OK, the library's figures, SORVANE_HAS_SCORE), PROBE_ERR_NO_REPLY,
// or PROBE_ERR_SEND (then without derived figures); after a failed one
// PROBE_ERR_NOT_MEASURED. `run` is 1-based.
void take_run(const probe_result& result, uint32_t run, sorvane_target_report* reports,
              std::vector<uint32_t>* library_rank);

// Ranks reports (in list order) in place: answered ones by score (ties: the
// earlier run, then the run's own order), then the rest in list order;
// ranks from 1.
void rank_reports(sorvane_target_report* reports, uint32_t count,
                  const std::vector<uint32_t>& library_rank);

// The list's figures of the library's kind (mean, rms, stddev, loss, score)
// over the answered reports, in rank order, formed as the library forms a
// run's; nothing when no target answered.
void merge_list_figures(const sorvane_target_report* reports, uint32_t count,
                        int32_t expected_replies, sorvane_figures* figures);

#endif
