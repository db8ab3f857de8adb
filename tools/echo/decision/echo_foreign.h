// Datagrams that are not this library's probes, answered a few times per
// source. A sorvane prober sends only 8-byte datagrams that begin with its
// magic number and stamps each one, so of the loop defences only the memory
// of recent echoes and the exchange limit apply to its probes. Anything else comes from another
// kind of client, or from a loop that a forged datagram started with a
// service that alters what it returns (a timestamping reflector): from
// here that loop is a client sending something new every round trip, and
// nothing in its bytes or its timing tells the two apart. So each source
// (address and port) gets at most `limit` such echoes, then none until
// `quiet` has passed since the last one answered. The datagram refused is
// the one that carried the loop, so the loop ends there; a client that
// keeps sending is answered again `quiet` after its last echo.
#pragma once

#include "decision/echo_source_table.h"
#include "domain/echo_address.h"

#include <cstddef>
#include <cstdint>

namespace echo {

// The first four bytes of every probe, little-endian.
constexpr uint32_t probe_magic = 6214;
constexpr size_t probe_size = 8;

// Whether data has the shape of a sorvane probe (asked of every datagram).
inline bool is_probe(const uint8_t* data, size_t length) {
    return length == probe_size &&
           (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
            static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24) ==
               probe_magic;
}

struct foreign_state {
    uint32_t answered = 0;
    uint64_t last_answered_us = 0;
};

class foreign_limit {
  public:
    // limit 0: no limit (and no table).
    foreign_limit(uint32_t limit, uint64_t quiet_us, size_t max_sources);
    // Whether a datagram that is not a probe, from `source` at now_us, may
    // be answered; one that may counts as answered.
    bool allows(const endpoint& source, uint64_t now_us);

  private:
    uint32_t limit_;
    uint64_t quiet_us_;
    lru_table<foreign_state> sources_;
};

} // namespace echo
