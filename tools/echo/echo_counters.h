// What happened to the datagrams of one listener, for the exit and interval
// reports; the totals are the sum over the listeners.
#pragma once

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
    // drops: too-large to send-errors, and foreign-limit).
    uint64_t duplicated = 0;
    // Dropped, one counter per reason.
    uint64_t too_large = 0;
    uint64_t not_unicast_destination = 0;
    uint64_t not_unicast_source = 0;
    uint64_t own_address = 0;
    uint64_t low_port = 0;
    uint64_t own_port = 0;
    uint64_t not_allowed = 0;
    uint64_t echo_returned = 0;
    uint64_t exchange_limit = 0; // a source past --exchange-limit, sitting out its pause
    uint64_t source_rate = 0;
    uint64_t source_bytes = 0;
    uint64_t address_bytes = 0;
    uint64_t total_rate = 0;
    uint64_t total_bytes = 0;
    uint64_t impairment_loss = 0;
    uint64_t queue_full = 0;
    uint64_t truncated = 0;
    uint64_t receive_errors = 0;
    uint64_t send_errors = 0;
    // Delayed echoes still waiting when the responder stopped: never sent.
    uint64_t queued_at_exit = 0;
    // Dropped: a datagram that is not a sorvane probe, from a source past
    // --foreign-limit. Last on the line, so that readers by position of the
    // counters before it read them as before.
    uint64_t foreign_limit = 0;
    // Dropped: a probe whose stamp drifted from its stream's clock by more
    // than --stamp-drift (a loop with a service that rewrites the stamp).
    uint64_t stamp_drift = 0;
};

// One counter: its name on the counter line and in the metrics, and
// whether it counts datagrams dropped (the ones after "dropped:").
struct counter_field {
    const char* name;
    uint64_t counters::*member;
    bool drop;
};

// Every counter, in the order of the counter line.
const counter_field* counter_fields(size_t* count);

void add(counters* sum, const counters& part);

// "received 3 received-bytes 24 echoed 2 echoed-bytes 16 dropped: stamp-drift 1": the
// received and echoed counts, then only the counters that are not zero
// (", nothing dropped" when no drop counter is); with `all`, every counter
// in its place ("... duplicated 0 dropped: too-large 0 ... stamp-drift 0").
std::string format_counters(const counters& c, bool all);

} // namespace echo
