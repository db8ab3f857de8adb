// Why a datagram, or one copy of it, was not echoed: one value per reason,
// each with the name it has on the counter line and in the metrics. A new
// reason is a value here, its name in echo_drop_reason.cpp and the check
// that returns it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace echo {

// In the order of the counter line. foreign-limit and stamp-drift came
// last, so that readers by position of the counters before them read them
// as before; a new reason goes at the end too.
enum class drop_reason : uint8_t {
    too_large,
    not_unicast_destination,
    not_unicast_source,
    own_address,
    low_port,
    own_port,
    not_allowed,
    echo_returned,
    exchange_limit, // a source past --exchange-limit, sitting out its pause
    source_rate,
    source_bytes,
    address_bytes,
    total_rate,
    total_bytes,
    impairment_loss,
    queue_full,
    truncated,
    receive_errors,
    send_errors,
    queued_at_exit, // delayed echoes still waiting when the responder stopped
    foreign_limit,  // not a probe, from a source past --foreign-limit
    stamp_drift,    // a probe whose stamp drifted from its stream's clock
    none,           // not dropped: answered
};

constexpr size_t drop_reason_count = static_cast<size_t>(drop_reason::none);

// "too-large", ..., "stamp-drift".
const char* drop_reason_name(drop_reason reason);

} // namespace echo
