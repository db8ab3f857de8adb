// The run driver: the phases of one library run in fixed order, shared by
// every export that measures.
#ifndef SORVANE_INTERFACE_RUN_DRIVER_H
#define SORVANE_INTERFACE_RUN_DRIVER_H

#include "sorvane.h"

struct exchange_options;

// One run. Without on_outcomes it does exactly what sorvane() always did;
// with it, the stamps are copied in send order after the exchange, and the
// outcomes are reported between the statistics and the ranking. `exchange`
// (null for the exports of one run: the library's stamps, not cancellable)
// chooses the stamps and carries the cancel flag, which ends the exchange
// early with run status PROBE_ERR_CANCELLED, crediting no reply, as any
// failed exchange; the exchange writes back the stamps it used. With its
// destinations the targets are taken as given, in either family.
probe_result* run_driver(probe_target* targets, int32_t rounds, target_callback on_target,
                         summary_callback on_summary, outcome_callback on_outcomes, void* context,
                         exchange_options* exchange);

#endif
