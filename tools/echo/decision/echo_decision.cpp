/*
 * Runs one datagram through a fixed chain of checks, each reached only while the reason is still
 * none, so a refusal keeps the datagram out of the state of the checks after it. The budget comes
 * last and is thus spent only on datagrams that everything else let through. The caller closes the
 * circle with remember_echo after sending: returned_echo can recognise only echoes recorded that
 * way.
 */
#include "decision/echo_decision.h"

#include <algorithm>

namespace echo {

namespace {

// Cuts off fractions of a microsecond. The argument must not be negative or too large for 64 bits,
// as converting such a double is undefined.
uint64_t micros(double seconds) {
    return static_cast<uint64_t>(seconds * 1e6);
}

recent_limits recent_for(double memory_s) {
    recent_limits limits;
    limits.window_us = micros(memory_s);
    limits.near_us = std::min(recent_near_us, limits.window_us);
    limits.far_returns = recent_far_returns;
    return limits;
}

} // namespace

// loop_memory_ must stay declared before recent_, since members are initialised in declaration
// order and recent_ reads it; with the memory off, recent_ is asked for 2^0 slots.
datagram_decision::datagram_decision(const config& settings, unsigned memory_slots_log2)
    : loop_memory_(settings.loop_memory_s > 0),
      recent_(loop_memory_ ? memory_slots_log2 : 0, recent_for(settings.loop_memory_s)),
      foreign_(settings.foreign_limit, micros(foreign_quiet_s), settings.budget.max_sources),
      drift_(micros(settings.stamp_drift_s), micros(stamp_quiet_s), settings.budget.max_sources),
      exchanges_(micros(settings.exchange_limit_s), micros(exchange_pause_s),
                 settings.budget.max_sources),
      budget_(settings.budget) {
    rules_.max_size = settings.max_size;
    rules_.min_source_port = settings.min_source_port;
    rules_.allow = settings.allow;
}

drop_reason datagram_decision::decide(const endpoint& from, const endpoint& to, const uint8_t* data,
                                      size_t length, uint64_t now_us) {
    drop_reason reason = screen(rules_, from, to, length);
    if (reason == drop_reason::none) {
        reason = returned_echo(from, to, data, length, now_us);
    }
    if (reason == drop_reason::none) {
        reason = foreign_or_stamp(from, to, data, length, now_us);
    }
    if (reason == drop_reason::none) {
        reason = exchange_too_long(from, now_us);
    }
    if (reason == drop_reason::none) {
        // The echo goes back to from, so that address's family decides the header size charged.
        reason = budget_.charge(from, wire_bytes(length, from.address), now_us);
    }
    return reason;
}

drop_reason datagram_decision::returned_echo(const endpoint& from, const endpoint& to,
                                             const uint8_t* data, size_t length, uint64_t now_us) {
    const bool returned = loop_memory_ && recent_.came_back(from, to, data, length, now_us);
    return returned ? drop_reason::echo_returned : drop_reason::none;
}

// A datagram that is not a probe counts against the foreign limit; a probe
// is checked by its stamp instead.
drop_reason datagram_decision::foreign_or_stamp(const endpoint& from, const endpoint& to,
                                                const uint8_t* data, size_t length,
                                                uint64_t now_us) {
    // This test has to come first: probe_stamp reads bytes 4 to 7 without looking at length.
    if (!is_probe(data, length)) {
        return foreign_.allows(from, now_us) ? drop_reason::none : drop_reason::foreign_limit;
    }
    return drift_.allows(from, to, probe_stamp(data), now_us) ? drop_reason::none
                                                              : drop_reason::stamp_drift;
}

drop_reason datagram_decision::exchange_too_long(const endpoint& from, uint64_t now_us) {
    return exchanges_.allows(from, now_us) ? drop_reason::none : drop_reason::exchange_limit;
}

// The endpoints are the echo's own, so the source that decide saw as from is passed here as to.
void datagram_decision::remember_echo(const endpoint& to, const endpoint& from, const uint8_t* data,
                                      size_t length, uint64_t now_us) {
    if (loop_memory_) {
        recent_.remember(to, from, data, length, now_us);
    }
}

} // namespace echo
