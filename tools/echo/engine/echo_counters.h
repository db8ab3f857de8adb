// What happened to the datagrams of one listener, for the exit and interval
// reports; the totals are the sum over the listeners.
#pragma once

#include "decision/echo_drop_reason.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace echo {

struct counters {
    uint64_t received = 0;
    uint64_t received_bytes = 0; // payload bytes
    // Handed to the kernel: the system accepted the send. A datagram the
    // kernel or the network drops later is still counted here.
    uint64_t echoed = 0;
    uint64_t echoed_bytes = 0;
    // Extra copies made by the duplicate impairment. Every copy ends under
    // one of echoed, send-errors, queue-full and queued-at-exit, so that
    // received = echoed - duplicated + the drops + queued-at-exit (the
    // drops: all but receive-errors, which were never received).
    uint64_t duplicated = 0;
    // Dropped, one counter per reason.
    uint64_t dropped[drop_reason_count] = {};

    uint64_t& dropped_by(drop_reason reason) {
        return dropped[static_cast<size_t>(reason)];
    }
    uint64_t dropped_by(drop_reason reason) const {
        return dropped[static_cast<size_t>(reason)];
    }
};

// One counter that is not a drop: its name on the counter line and in the
// metrics.
struct counter_field {
    const char* name;
    uint64_t counters::*member;
    bool always; // on every line, zero or not (the received and echoed volumes)
};

// The counters that are not drops, in the order of the counter line; the
// drop reasons follow them there, in their own order.
const counter_field* counter_fields(size_t* count);

void add(counters* sum, const counters& part);

// "received 3 received-bytes 24 echoed 2 echoed-bytes 16 dropped: stamp-drift 1": the
// received and echoed counts, then only the counters that are not zero
// (", nothing dropped" when no drop counter is); with `all`, every counter
// in its place ("... duplicated 0 dropped: too-large 0 ... stamp-drift 0").
std::string format_counters(const counters& c, bool all);

} // namespace echo
