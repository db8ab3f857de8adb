/*
 * Decides for each datagram whether it is answered, and if not, under which reason it is counted.
 * decide() runs the checks in a fixed order and the first refusal ends it: the screening rules,
 * the memory of echoes sent, the foreign limit or the stamp drift, the exchange limit, and last
 * the budget. The results of screening and budget are translated into the common verdict, which
 * drop_counter() maps to a counter. remember_echo() supplies the memory that later calls of
 * decide() search.
 */
#include "echo_decision.h"

#include <algorithm>

namespace echo {

namespace {

uint64_t micros(double seconds) {
    // Fractions of a microsecond are cut off: 0.5 s gives 500000. The value must be non-negative
    // and fit 64 bits, or the conversion is undefined.
    return static_cast<uint64_t>(seconds * 1e6);
}

recent_limits recent_for(double memory_s) {
    recent_limits limits;
    limits.window_us = micros(memory_s);
    // The near window may not outlast the whole memory, so a short memory shortens it too.
    limits.near_us = std::min(recent_near_us, limits.window_us);
    limits.far_returns = recent_far_returns;
    return limits;
}

verdict screened(screen_verdict v) {
    switch (v) {
    case screen_verdict::answer:
        return verdict::answer;
    case screen_verdict::too_large:
        return verdict::too_large;
    case screen_verdict::not_unicast_destination:
        return verdict::not_unicast_destination;
    case screen_verdict::not_unicast_source:
        return verdict::not_unicast_source;
    case screen_verdict::own_address:
        return verdict::own_address;
    case screen_verdict::low_port:
        return verdict::low_port;
    case screen_verdict::own_port:
        return verdict::own_port;
    case screen_verdict::not_allowed:
        return verdict::not_allowed;
    }
    // Reached only by a value outside the listed ones, which then counts as a refusal, not an
    // answer.
    return verdict::not_allowed;
}

verdict charged(budget_verdict v) {
    switch (v) {
    case budget_verdict::allowed:
        return verdict::answer;
    case budget_verdict::source_datagrams:
        return verdict::source_rate;
    case budget_verdict::source_bytes:
        return verdict::source_bytes;
    case budget_verdict::address_bytes:
        return verdict::address_bytes;
    case budget_verdict::total_datagrams:
        return verdict::total_rate;
    case budget_verdict::total_bytes:
        return verdict::total_bytes;
    }
    return verdict::total_rate;
}

} // namespace

// The pointer leads into c and lives as long as c does. It is null for an answer, so callers must
// test it before counting.
uint64_t* drop_counter(counters* c, verdict v) {
    switch (v) {
    case verdict::answer:
        return nullptr;
    case verdict::too_large:
        return &c->too_large;
    case verdict::not_unicast_destination:
        return &c->not_unicast_destination;
    case verdict::not_unicast_source:
        return &c->not_unicast_source;
    case verdict::own_address:
        return &c->own_address;
    case verdict::low_port:
        return &c->low_port;
    case verdict::own_port:
        return &c->own_port;
    case verdict::not_allowed:
        return &c->not_allowed;
    case verdict::echo_returned:
        return &c->echo_returned;
    case verdict::foreign_limit:
        return &c->foreign_limit;
    case verdict::stamp_drift:
        return &c->stamp_drift;
    case verdict::exchange_limit:
        return &c->exchange_limit;
    case verdict::source_rate:
        return &c->source_rate;
    case verdict::source_bytes:
        return &c->source_bytes;
    case verdict::address_bytes:
        return &c->address_bytes;
    case verdict::total_rate:
        return &c->total_rate;
    case verdict::total_bytes:
        return &c->total_bytes;
    }
    return nullptr;
}

// recent_ is built from loop_memory_, so the class has to declare loop_memory_ first: members are
// initialized in declaration order. The foreign, drift, exchange and budget limits each receive
// the same max_sources.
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

verdict datagram_decision::decide(const endpoint& from, const endpoint& to, const uint8_t* data,
                                  size_t length, uint64_t now_us) {
    // Screening sees only the rules, the endpoints and the length, so what it refuses never
    // reaches the stateful checks below.
    const verdict screen_says = screened(screen(rules_, from, to, length));
    if (screen_says != verdict::answer) {
        return screen_says;
    }
    // Comes before the budget, so a returned echo spends no tokens.
    if (loop_memory_ && recent_.came_back(from, to, data, length, now_us)) {
        return verdict::echo_returned;
    }
    // The stamp is read only once is_probe() has accepted the data. A stamp that advanced
    // 1,500,000 while 1,000,000 us passed has drifted by 500,000 and is refused if the bound is
    // smaller and the stream's anchor is already confirmed.
    if (!is_probe(data, length)) {
        if (!foreign_.allows(from, now_us)) {
            return verdict::foreign_limit;
        }
    } else if (!drift_.allows(from, to, probe_stamp(data), now_us)) {
        return verdict::stamp_drift;
    }
    if (!exchanges_.allows(from, now_us)) {
        return verdict::exchange_limit;
    }
    // Last, because a successful charge takes tokens and nothing here gives them back. The size
    // includes headers: a 100-byte payload is charged as 128.
    return charged(budget_.charge(from, wire_bytes(length), now_us));
}

// The endpoint the echo goes to comes first, matching decide(), which passes the sender first when
// it searches the memory.
void datagram_decision::remember_echo(const endpoint& to, const endpoint& from, const uint8_t* data,
                                      size_t length, uint64_t now_us) {
    if (loop_memory_) {
        recent_.remember(to, from, data, length, now_us);
    }
}

} // namespace echo
