// The reflection budget: how much the responder may send, per source
// (address and port) and for the whole process, in datagrams and in bytes.
// A forged source turns an echo service into a relay that floods the victim
// it names; the budget caps what any one victim, and everyone together, can
// be sent.
#pragma once

#include "decision/echo_drop_reason.h"
#include "decision/echo_source_table.h"
#include "domain/echo_address.h"

#include <cstddef>
#include <cstdint>

namespace echo {

// A rate of 0 turns that limit off.
struct budget_limits {
    double source_datagrams_per_s = 0;
    double source_datagram_burst = 1;
    double source_bytes_per_s = 0;
    double total_datagrams_per_s = 0;
    double total_bytes_per_s = 0;
    size_t max_sources = 1;
    // The largest datagram on the wire that can be echoed, with IPv4's
    // headers (wire_bytes); every byte bucket holds at least this much and
    // IPv6's longer header, so a large echo is slowed, never refused for ever.
    size_t largest_datagram_bytes = 0;
    // The per-address byte budget counts an IPv6 source by this prefix of
    // its address; an IPv4 source by its whole address.
    unsigned ipv6_prefix_bits = default_ipv6_prefix;
};

// Bytes a datagram of `payload` bytes takes on the wire (IPv4 and UDP
// headers included), the unit of the byte budgets.
size_t wire_bytes(size_t payload);
// IPv6's header is 20 bytes longer than IPv4's.
constexpr size_t ipv6_header_extra = 20;
// The same for a datagram to or from `peer`, by its family.
size_t wire_bytes(size_t payload, const ip_address& peer);

// A victim address may be named with many ports, each a source of its own
// (and an IPv6 victim with many addresses of its prefix): all of them
// together get at most this many times one source's bytes.
constexpr double address_byte_share = 4;

// A source whose previous datagram came at most this long ago is a regular
// one of its address: a prober sends hundreds a second from one port. A
// flood that names an address with random ports hits each port about once
// a second, so few of its datagrams are (at 60,000 a second, about 1 %).
// Regular sources draw on their own half of the address's bytes first, so
// such a flood, which spends the other half, cannot starve a prober; the
// address still gets no more in all than it did.
constexpr uint64_t regular_gap_us = 50000;

// Each source (address and port) has a datagram and a byte bucket, each
// address (IPv6: each prefix) a byte bucket, the process one of each; the tables of sources and
// addresses are bounded (source_table).
class reflection_budget {
  public:
    explicit reflection_budget(const budget_limits& limits);
    // Charges one echo of `bytes` (on the wire) to `source` and to the
    // total (drop_reason::none), or nothing when any of the limits would be
    // passed (source-rate, source-bytes, address-bytes, total-rate or
    // total-bytes: the first it would pass).
    drop_reason charge(const endpoint& source, size_t bytes, uint64_t now_us);
    size_t sources() const {
        return sources_.size();
    }

  private:
    budget_limits limits_;
    double source_byte_burst_;
    double address_byte_burst_;
    double total_datagram_burst_;
    double total_byte_burst_;
    token_bucket total_datagrams_;
    token_bucket total_bytes_;
    source_table sources_;
    lru_table<address_buckets> addresses_;
};

} // namespace echo
