// The exports and the run driver: the phases of one run in fixed order.
#include "sorvane.h"

#include "analysis/outcomes.h"
#include "analysis/ranking.h"
#include "analysis/statistics.h"
#include "engine/probe_exchange.h"
#include "interface/probe_result.h"
#include "targets/prepare_targets.h"

// One run. Without on_outcomes it does exactly what sorvane() always did;
// with it, the stamps are copied in send order after the exchange, and
// the outcomes are reported between the statistics and the ranking.
static probe_result* run(probe_target* targets, int32_t rounds, target_callback on_target,
                         summary_callback on_summary, outcome_callback on_outcomes, void* context) {
    if (rounds < 1) {
        rounds = 1;
    }
    int32_t usable_count = prepare_targets(targets);

    int32_t run_status = PROBE_OK;
    address_table* table = nullptr;
    capture_slot* captures = nullptr;
    int32_t captured_count = 0;
    if (usable_count <= 0) {
        run_status = PROBE_ERR_NO_TARGETS;
    } else {
        // Null when the run is too large to hold or memory ran out: the
        // exchange could not keep what it collects.
        table = new_address_table(targets, rounds);
        if (table == nullptr) {
            run_status = PROBE_ERR_SELECT;
        } else {
            try {
                captures = run_probe_exchange(targets, rounds, table, nullptr, &captured_count);
            } catch (int status) {
                run_status = status;
            }
        }
    }

    probe_result* result = new_probe_result(targets, rounds);
    if (result == nullptr) {
        free_capture_array(captures);
        free_address_table(table);
        return nullptr;
    }
    if (run_status != PROBE_OK) {
        result->status = run_status;
    } else {
        uint32_t* send_order = on_outcomes != nullptr ? copy_send_order(table) : nullptr;
        compute_statistics(result, captures, captured_count, table);
        report_outcomes(targets, captures, captured_count, table, send_order, on_outcomes, context);
        free_send_order(send_order);
        free_capture_array(captures);
    }
    free_address_table(table);
    rank_targets(result);
    report_results(result, on_target, on_summary);
    return result;
}

extern "C" SORVANE_API probe_result* SORVANE_CALL sorvane(probe_target* targets, int32_t rounds,
                                                          target_callback on_target,
                                                          summary_callback on_summary) {
    return run(targets, rounds, on_target, on_summary, nullptr, nullptr);
}

extern "C" SORVANE_API probe_result* SORVANE_CALL
sorvane_outcomes(probe_target* targets, int32_t rounds, target_callback on_target,
                 summary_callback on_summary, outcome_callback on_outcomes, void* context) {
    return run(targets, rounds, on_target, on_summary, on_outcomes, context);
}

extern "C" SORVANE_API void SORVANE_CALL sorvanefree(probe_result* result) {
    free_probe_result(result);
}
