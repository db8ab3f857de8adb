/*
 * Sums and prints the counters through one table that pairs each label with a pointer to its
 * member. Both functions walk that table, so a total and its report cover the same fields in the
 * same order.
 */
#include "echo_counters.h"

#include <utility>

namespace echo {

namespace {

// A counter missing from this table is neither summed nor printed. The order is the order on the
// report line, so a new entry goes last to keep the earlier positions. The "dropped: " prefix
// belongs to the first label of the drop group.
const std::pair<const char*, uint64_t counters::*> fields[] = {
    {"received", &counters::received},
    {"received-bytes", &counters::received_bytes},
    {"echoed", &counters::echoed},
    {"echoed-bytes", &counters::echoed_bytes},
    {"duplicated", &counters::duplicated},
    {"dropped: too-large", &counters::too_large},
    {"not-unicast-destination", &counters::not_unicast_destination},
    {"not-unicast-source", &counters::not_unicast_source},
    {"own-address", &counters::own_address},
    {"low-port", &counters::low_port},
    {"own-port", &counters::own_port},
    {"not-allowed", &counters::not_allowed},
    {"echo-returned", &counters::echo_returned},
    {"exchange-limit", &counters::exchange_limit},
    {"source-rate", &counters::source_rate},
    {"source-bytes", &counters::source_bytes},
    {"address-bytes", &counters::address_bytes},
    {"total-rate", &counters::total_rate},
    {"total-bytes", &counters::total_bytes},
    {"impairment-loss", &counters::impairment_loss},
    {"queue-full", &counters::queue_full},
    {"truncated", &counters::truncated},
    {"receive-errors", &counters::receive_errors},
    {"send-errors", &counters::send_errors},
    {"queued-at-exit", &counters::queued_at_exit},
    {"foreign-limit", &counters::foreign_limit},
    {"stamp-drift", &counters::stamp_drift},
};

} // namespace

void add(counters* sum, const counters& part) {
    // Adds onto what sum already holds, so a total has to start from zeroed counters.
    for (const auto& field : fields) {
        sum->*field.second += part.*field.second;
    }
}

std::string format_counters(const counters& c) {
    std::string text;
    for (const auto& field : fields) {
        if (!text.empty()) {
            text += ' ';
        }
        text += field.first;
        text += ' ';
        text += std::to_string(c.*field.second);
    }
    return text;
}

} // namespace echo
