// Whether one datagram is answered, and if not, why: the screen of its
// addresses, ports and size, the memory of recent echoes, the foreign limit
// (datagrams that are not probes) or the stamp check (probes), the exchange
// limit and the reflection budget, in that order. Decided from the
// datagram and the clock alone, so that the engine, the tests and the fuzzer
// run the same decision.
#pragma once

#include "decision/echo_budget.h"
#include "decision/echo_drift.h"
#include "decision/echo_drop_reason.h"
#include "decision/echo_exchange.h"
#include "decision/echo_foreign.h"
#include "decision/echo_recent.h"
#include "decision/echo_screen.h"
#include "decision/echo_settings.h"

#include <cstddef>
#include <cstdint>

namespace echo {

// Recent echoes remembered: 2^17 slots (3 MiB), each for --loop-memory.
constexpr unsigned recent_slots_log2 = 17;

class datagram_decision {
  public:
    // (A fuzzer, which makes one for every input, asks for fewer slots.)
    explicit datagram_decision(const config& settings,
                               unsigned memory_slots_log2 = recent_slots_log2);
    // The screen's rules; the engine adds the ports and addresses it binds.
    screen_rules& rules() {
        return rules_;
    }
    // A datagram from `from` arrived at `to` (the listener's own address
    // when the system cannot tell) at now_us: drop_reason::none to answer
    // it, otherwise the reason of the first check that refuses it.
    drop_reason decide(const endpoint& from, const endpoint& to, const uint8_t* data, size_t length,
                       uint64_t now_us);
    // An echo of data was sent to `to` from `from`.
    void remember_echo(const endpoint& to, const endpoint& from, const uint8_t* data, size_t length,
                       uint64_t now_us);

  private:
    // The checks after the screen, in their order; each says none or its reason.
    drop_reason returned_echo(const endpoint& from, const endpoint& to, const uint8_t* data,
                              size_t length, uint64_t now_us);
    drop_reason foreign_or_stamp(const endpoint& from, const endpoint& to, const uint8_t* data,
                                 size_t length, uint64_t now_us);
    drop_reason exchange_too_long(const endpoint& from, uint64_t now_us);

    bool loop_memory_;
    screen_rules rules_;
    recent_echoes recent_;
    foreign_limit foreign_;
    stamp_drift drift_;
    exchange_limit exchanges_;
    reflection_budget budget_;
};

} // namespace echo
