// The exports of one run: both go through the run driver.
#include "sorvane.h"

#include "interface/probe_result.h"
#include "interface/run_driver.h"

extern "C" SORVANE_API probe_result* SORVANE_CALL sorvane(probe_target* targets, int32_t rounds,
                                                          target_callback on_target,
                                                          summary_callback on_summary) {
    return run_driver(targets, rounds, on_target, on_summary, nullptr, nullptr, nullptr);
}

extern "C" SORVANE_API probe_result* SORVANE_CALL
sorvane_outcomes(probe_target* targets, int32_t rounds, target_callback on_target,
                 summary_callback on_summary, outcome_callback on_outcomes, void* context) {
    return run_driver(targets, rounds, on_target, on_summary, on_outcomes, context, nullptr);
}

extern "C" SORVANE_API void SORVANE_CALL sorvanefree(probe_result* result) {
    free_probe_result(result);
}
