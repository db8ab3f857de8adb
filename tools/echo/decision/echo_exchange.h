// The lifetime of an exchange with one source. A loop that forged traffic
// starts between this responder and a service that answers everything
// never pauses; when that service alters the bytes it returns, nothing in
// them shows the loop, and when what it returns still has a probe's shape
// (echo_foreign.h ends the others), nothing tells it from a prober. So a source (address and port)
// whose datagrams keep coming, never `pause` apart, for `lifetime` is not answered for the next
// `pause`: every datagram still travelling in such a loop is dropped, and
// the loop ends. A client that keeps sending is answered again after the
// pause, as a new exchange.
#pragma once

#include "decision/echo_source_table.h"
#include "domain/echo_address.h"

#include <cstddef>
#include <cstdint>

namespace echo {

struct exchange_state {
    uint64_t started_us = 0;
    uint64_t last_us = 0;
    uint64_t held_until_us = 0; // 0: answered
};

class exchange_limit {
  public:
    // lifetime_us 0: no limit (and no table).
    exchange_limit(uint64_t lifetime_us, uint64_t pause_us, size_t max_sources);
    // Whether a datagram from `source` at now_us may be answered; each call
    // is one datagram of the exchange, answered or not.
    bool allows(const endpoint& source, uint64_t now_us);

  private:
    uint64_t lifetime_us_;
    uint64_t pause_us_;
    lru_table<exchange_state> sources_;
};

} // namespace echo
