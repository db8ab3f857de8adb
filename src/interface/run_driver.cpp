#include "interface/run_driver.h"

#include "analysis/outcomes.h"
#include "analysis/ranking.h"
#include "analysis/statistics.h"
#include "engine/probe_exchange.h"
#include "interface/probe_result.h"
#include "targets/prepare_targets.h"

// Targets whose addresses are given: every one usable, none looked up. An
// IPv6 target's own IPv4 field holds no address.
static int32_t take_given_targets(probe_target* targets, const plat_address* destinations) {
    int32_t count = 0;
    for (probe_target* target = targets; target != nullptr; target = target->next, ++count) {
        const plat_address& destination = destinations[count];
        target->address =
            destination.family == PLAT_AF_INET ? destination.address : PLAT_ADDRESS_NONE;
        target->status = PROBE_OK;
    }
    return count;
}

probe_result* run_driver(probe_target* targets, int32_t rounds, target_callback on_target,
                         summary_callback on_summary, outcome_callback on_outcomes, void* context,
                         exchange_options* exchange) {
    if (rounds < 1) {
        rounds = 1;
    }
    const plat_address* destinations = exchange != nullptr ? exchange->destinations : nullptr;
    int32_t usable_count = destinations != nullptr ? take_given_targets(targets, destinations)
                                                   : prepare_targets(targets);

    int32_t run_status = PROBE_OK;
    address_table* table = nullptr;
    capture_slot* captures = nullptr;
    int32_t captured_count = 0;
    if (usable_count <= 0) {
        run_status = PROBE_ERR_NO_TARGETS;
    } else {
        // Null when the run is too large to hold or memory ran out: the
        // exchange could not keep what it collects.
        table = new_address_table(targets, rounds, destinations);
        if (table == nullptr) {
            run_status = PROBE_ERR_SELECT;
        } else {
            try {
                captures = run_probe_exchange(targets, rounds, table, exchange, &captured_count);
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
