// Every probe's outcome for the host: each probe sent to a probed target,
// with each reply that the statistics credited to it.
#ifndef SORVANE_ANALYSIS_OUTCOMES_H
#define SORVANE_ANALYSIS_OUTCOMES_H

#include "engine/address_table.h"
#include "engine/capture_array.h"
#include "sorvane.h"

// The senders' stamps of every table target in the order they were sent, at
// index i x probes_per_target for table->targets[i]. Null when memory ran
// out.
uint32_t* copy_send_order(const address_table* table);
void free_send_order(uint32_t* send_order);

// Calls on_outcomes once per target of `targets` that is in `table`, in list
// order, with its outcomes ordered by sequence, then copy. Runs after
// compute_statistics (which chose the credited nodes) and before the capture
// array is freed. An exception from the callback is caught and dropped.
// Makes no call when memory for the outcomes could not be obtained.
void report_outcomes(const probe_target* targets, const capture_slot* slots, int32_t captured_count,
                     const address_table* table, const uint32_t* send_order,
                     outcome_callback on_outcomes, void* context);

#endif
