// The run driver: the phases of one library run in fixed order, shared by
// every export that measures.
#ifndef SORVANE_INTERFACE_RUN_DRIVER_H
#define SORVANE_INTERFACE_RUN_DRIVER_H

#include "sorvane.h"

// One run. Without on_outcomes it does exactly what sorvane() always did;
// with it, the stamps are copied in send order after the exchange, and the
// outcomes are reported between the statistics and the ranking. `cancel`
// (null for the exports of one run) ends the exchange early with run status
// PROBE_ERR_CANCELLED, which then credits no reply, as any failed exchange.
probe_result* run_driver(probe_target* targets, int32_t rounds, target_callback on_target,
                         summary_callback on_summary, outcome_callback on_outcomes, void* context,
                         const volatile int32_t* cancel);

#endif
