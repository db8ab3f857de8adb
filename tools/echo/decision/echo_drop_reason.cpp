/*
 * Maps each drop reason to its fixed text name by using the enum value as an index into a table.
 */
#include "decision/echo_drop_reason.h"

namespace echo {

namespace {

// Entries follow the enum's order. The assertion below compares only the counts, so a new reason
// must take the same position in both.
const char* const names[] = {
    "too-large",          "not-unicast-destination",
    "not-unicast-source", "own-address",
    "low-port",           "own-port",
    "not-allowed",        "echo-returned",
    "exchange-limit",     "source-rate",
    "source-bytes",       "address-bytes",
    "total-rate",         "total-bytes",
    "impairment-loss",    "queue-full",
    "truncated",          "receive-errors",
    "send-errors",        "queued-at-exit",
    "foreign-limit",      "stamp-drift",
};
static_assert(sizeof names / sizeof names[0] == drop_reason_count,
              "every drop reason has its name");

} // namespace

const char* drop_reason_name(drop_reason reason) {
    const auto index = static_cast<size_t>(reason);
    return index < drop_reason_count ? names[index] : "none";
}

} // namespace echo
