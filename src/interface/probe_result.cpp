/*
 * Builds a result with a list of one node per target, and frees it again. The nodes point at the
 * host's own targets instead of copying them, so a finished result takes those targets along when
 * it is freed.
 */
#include "interface/probe_result.h"

#include "engine/probe_datagram.h"
#include "platform/platform.h"

// rounds x 5, saturated: a count that large cannot be sent anyway (the
// exchange refuses such a run), but the multiplication must not overflow.
static int32_t expected_replies_for(int32_t rounds) {
    // Multiplied in 64 bits: 500000000 rounds give 2500000000, which is then capped at 2147483647.
    int64_t expected = static_cast<int64_t>(rounds) * PROBES_PER_ROUND;
    return expected > INT32_MAX ? INT32_MAX : static_cast<int32_t>(expected);
}

// Pass false for with_targets while the targets still belong to the caller, as when creation fails
// part way.
static void free_result_nodes(target_result* node, bool with_targets) {
    while (node != nullptr) {
        // Read now, since the node is gone by the end of this pass.
        target_result* next = node->next;
        if (with_targets) {
            g_platform.release(node->target);
        }
        g_platform.release(node);
        node = next;
    }
}

probe_result* new_probe_result(probe_target* targets, int32_t rounds) {
    auto* result = static_cast<probe_result*>(g_platform.alloc(sizeof(probe_result)));
    if (result == nullptr) {
        return nullptr;
    }
    *result = probe_result{};
    result->targets = targets;
    result->status = PROBE_OK;
    result->expected_replies = expected_replies_for(rounds);
    for (probe_target* target = targets; target != nullptr; target = target->next) {
        auto* node = static_cast<target_result*>(g_platform.alloc(sizeof(target_result)));
        if (node == nullptr) {
            // Each node is linked only once it is filled in, so this list holds just the complete
            // ones.
            free_result_nodes(result->results, false);
            g_platform.release(result);
            return nullptr;
        }
        *node = target_result{};
        node->target = target;
        node->next = result->results;
        result->results = node;
    }
    return result;
}

void free_probe_result(probe_result* result) {
    if (result == nullptr) {
        return;
    }
    free_result_nodes(result->results, true);
    g_platform.release(result);
}
