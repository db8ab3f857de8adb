#include "analysis/statistics.h"

#include <cmath>

// From the probe's own clock value (the wire carries it plus a secret
// offset), or from the system's later stamp of its departure where the
// collector took one.
uint32_t round_trip_us(const capture_slot& slot) {
    return static_cast<uint32_t>(slot.received_us - slot.sent_us - slot.send_delay_us);
}

bool is_probe_echo(const capture_slot& slot) {
    return slot.valid != 0 && read_probe(slot.payload).magic == PROBE_MAGIC;
}

void account_reply(target_result* node, capture_slot slot) {
    double rtt = static_cast<double>(round_trip_us(slot)) / 1000.0;
    if (!is_probe_echo(slot)) {
        return;
    }
    node->mean_ms = node->mean_ms + rtt;
    node->rms_ms = rtt * rtt + node->rms_ms;
    node->replies = node->replies + 1;
}

double spread_from_rms(double mean, double rms) {
    double variance = rms * rms - mean * mean;
    if (variance < 0.0) {
        return 0.0;
    }
    return std::sqrt(variance);
}

double quality_score(double mean, double sd, double loss) {
    double spread = 0.0;
    if (sd != 0.0) {
        spread = ((sd * sd) / mean) * 2.0;
    }
    // The mean's weight is 1.0, written out so the sum reads as the three
    // weighted terms; multiplying by 1.0 changes no bit of the result.
    return ((mean * 1.0) + spread) + ((loss * loss) * 1.5);
}

// 100 - (replies x 100) / expected, truncating toward zero. Formed in 64 bits
// so that very large runs cannot overflow; the value is the same wherever the
// 32-bit form would not have overflowed.
double loss_percent_of(int64_t replies, int64_t expected) {
    if (expected <= 0) {
        return 100.0;
    }
    // A whole number of percent, rounded toward zero, as the figures define it.
    return static_cast<double>(100 - replies * 100 / expected); // NOLINT(bugprone-integer-division)
}

static bool is_usable(const target_result* node) {
    return node->target->status == PROBE_OK;
}

// Each address's replies go to the first usable node of the list with that
// address: the rule of a walk down the list, decided once per address.
static void choose_credited_nodes(probe_result* result, address_table* table) {
    for (int32_t i = 0; i < table->address_count; ++i) {
        table->addresses[i].credited = nullptr;
    }
    for (target_result* node = result->results; node != nullptr; node = node->next) {
        if (!is_usable(node)) {
            continue;
        }
        table_address* entry = address_of_target(table, node->target);
        if (entry != nullptr && entry->credited == nullptr) {
            entry->credited = node;
        }
    }
}

static bool was_sent_to(const address_table* table, const table_address* entry, uint32_t stamp) {
    for (int32_t i = 0; i < entry->target_count; ++i) {
        if (find_sent_stamp(&table->targets[entry->first_target + i], stamp) >= 0) {
            return true;
        }
    }
    return false;
}

const table_address* crediting_address(const address_table* table, const capture_slot& slot) {
    const table_address* entry = find_address(table, slot.source);
    if (entry == nullptr || entry->credited == nullptr) {
        return nullptr;
    }
    if (!was_sent_to(table, entry, slot.sent_us)) {
        return nullptr;
    }
    return entry;
}

// A slot is a reply of its source address's node only when its stamp is one
// that was sent to that address in this run: a moved, future or past stamp
// would otherwise be taken for a round trip. The collector keeps no other.
static void match_replies(probe_result* result, const capture_slot* slots, int32_t captured_count,
                          address_table* table) {
    if (table == nullptr) {
        return; // no target was usable
    }
    choose_credited_nodes(result, table);
    for (int32_t i = 0; i < captured_count; ++i) {
        const table_address* entry = crediting_address(table, slots[i]);
        if (entry != nullptr) {
            account_reply(entry->credited, slots[i]);
        }
    }
}

void compute_statistics(probe_result* result, const capture_slot* slots, int32_t captured_count,
                        address_table* table) {
    match_replies(result, slots, captured_count, table);

    int64_t usable_targets = 0;
    int64_t total_replies = 0;
    for (target_result* node = result->results; node != nullptr; node = node->next) {
        if (node->replies == 0) {
            node->target->status = PROBE_ERR_NO_REPLY;
        }
        if (!is_usable(node)) {
            continue;
        }
        ++usable_targets;
        total_replies += node->replies;
        result->mean_ms = result->mean_ms + node->mean_ms;
        result->rms_ms = result->rms_ms + node->rms_ms;

        double replies = static_cast<double>(node->replies);
        node->mean_ms = node->mean_ms / replies;
        node->rms_ms = std::sqrt(node->rms_ms / replies);
        node->loss_percent = loss_percent_of(node->replies, result->expected_replies);
        node->stddev_ms = spread_from_rms(node->mean_ms, node->rms_ms);
        node->score = quality_score(node->mean_ms, node->stddev_ms, node->loss_percent);
    }

    if (total_replies != 0) {
        double total = static_cast<double>(total_replies);
        result->mean_ms = result->mean_ms / total;
        result->rms_ms = std::sqrt(result->rms_ms / total);
    }
    // No usable target leaves the divisor at 0: the run then reports 100 %.
    result->loss_percent =
        loss_percent_of(total_replies, usable_targets * result->expected_replies);
    result->stddev_ms = spread_from_rms(result->mean_ms, result->rms_ms);
    result->score = quality_score(result->mean_ms, result->stddev_ms, result->loss_percent);
}
