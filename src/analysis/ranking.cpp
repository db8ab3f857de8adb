/*
 * Relinks the result nodes by the status and score that compute_statistics leaves in them, so it
 * has to run after that, then walks the list for the host.
 */
#include "analysis/ranking.h"

static bool is_failed(const target_result* node) {
    return node->target->status != PROBE_OK;
}

// A usable node goes before the first failed node or the first strictly worse
// score; a failed node before the first failed node.
static bool goes_before(const target_result* taken, const target_result* placed) {
    if (is_failed(placed)) {
        return true;
    }
    // Strictly greater keeps ties in list order: a taken 10 passes a placed 10 and stops before
    // 20.
    return !is_failed(taken) && placed->score > taken->score;
}

void rank_targets(probe_result* result) {
    target_result* remaining = result->results;
    result->results = nullptr;
    while (remaining != nullptr) {
        target_result* taken = remaining;
        remaining = remaining->next;
        taken->next = nullptr;
        // Pointing at the link itself lets an insertion at the head work like one further down.
        target_result** link = &result->results;
        while (*link != nullptr && !goes_before(taken, *link)) {
            link = &(*link)->next;
        }
        taken->next = *link;
        *link = taken;
    }
}

void report_results(probe_result* result, target_callback on_target,
                    summary_callback on_summary) {
    if (on_target != nullptr) {
        for (target_result* node = result->results; node != nullptr;) {
            target_result* current = node;
            on_target(current);
            // Read after the callback returns, so the node must still exist then.
            node = current->next;
        }
    }
    if (on_summary != nullptr) {
        on_summary(result);
    }
}
