/*
 * Sums and prints the counters of the listeners by walking one table that pairs each printed name
 * with a pointer to its member. Adding up, formatting and the list handed to other code all use
 * that table, so they agree on names and order.
 */
#include "echo_counters.h"

namespace echo {

namespace {

// A counter left out of this table would be neither summed nor printed. The drop entries must stay
// together at the end, because "dropped: " is written once, before the first of them, and covers
// everything after it.
const counter_field fields[] = {
    {"received", &counters::received, false},
    {"received-bytes", &counters::received_bytes, false},
    {"echoed", &counters::echoed, false},
    {"echoed-bytes", &counters::echoed_bytes, false},
    {"duplicated", &counters::duplicated, false},
    {"too-large", &counters::too_large, true},
    {"not-unicast-destination", &counters::not_unicast_destination, true},
    {"not-unicast-source", &counters::not_unicast_source, true},
    {"own-address", &counters::own_address, true},
    {"low-port", &counters::low_port, true},
    {"own-port", &counters::own_port, true},
    {"not-allowed", &counters::not_allowed, true},
    {"echo-returned", &counters::echo_returned, true},
    {"exchange-limit", &counters::exchange_limit, true},
    {"source-rate", &counters::source_rate, true},
    {"source-bytes", &counters::source_bytes, true},
    {"address-bytes", &counters::address_bytes, true},
    {"total-rate", &counters::total_rate, true},
    {"total-bytes", &counters::total_bytes, true},
    {"impairment-loss", &counters::impairment_loss, true},
    {"queue-full", &counters::queue_full, true},
    {"truncated", &counters::truncated, true},
    {"receive-errors", &counters::receive_errors, true},
    {"send-errors", &counters::send_errors, true},
    {"queued-at-exit", &counters::queued_at_exit, true},
    {"foreign-limit", &counters::foreign_limit, true},
    {"stamp-drift", &counters::stamp_drift, true},
};

} // namespace

// The table has static storage, so the pointer stays valid and the caller frees nothing; count
// must not be null.
const counter_field* counter_fields(size_t* count) {
    *count = sizeof fields / sizeof fields[0];
    return fields;
}

// Adds onto what sum already holds, so a total has to start from a fresh counters value.
void add(counters* sum, const counters& part) {
    for (const auto& field : fields) {
        sum->*field.member += part.*field.member;
    }
}

std::string format_counters(const counters& c, bool all) {
    std::string text;
    bool dropping = false;
    for (const auto& field : fields) {
        const uint64_t value = c.*field.member;
        // The volume counters always; the others when not zero, or all of them.
        const bool volume =
            field.member == &counters::received || field.member == &counters::received_bytes ||
            field.member == &counters::echoed || field.member == &counters::echoed_bytes;
        if (!all && !volume && value == 0) {
            continue;
        }
        text += text.empty() ? "" : " ";
        // With all set, this happens at too-large even when its value is 0.
        if (field.drop && !dropping) {
            text += "dropped: ";
            dropping = true;
        }
        text += field.name;
        text += ' ';
        text += std::to_string(value);
    }
    // Reached only without all, when every drop counter was zero and so skipped.
    if (!dropping) {
        text += ", nothing dropped";
    }
    return text;
}

} // namespace echo
