// The reflection budget: how much the responder may send, per source
// (address and port) and for the whole process, in datagrams and in bytes.
// A forged source turns an echo service into a relay that floods the victim
// it names; the budget caps what any one victim, and everyone together, can
// be sent.
#pragma once

#include "echo_address.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

namespace echo {

// A rate of 0 turns that limit off.
struct budget_limits {
    double source_datagrams_per_s = 0;
    double source_datagram_burst = 1;
    double source_bytes_per_s = 0;
    double total_datagrams_per_s = 0;
    double total_bytes_per_s = 0;
    size_t max_sources = 1;
    // The largest datagram on the wire that can be echoed; every byte
    // bucket holds at least this much, so a large echo is slowed, never
    // refused for ever.
    size_t largest_datagram_bytes = 0;
};

// Bytes a datagram of `payload` bytes takes on the wire (IPv4 and UDP
// headers included), the unit of the byte budgets.
size_t wire_bytes(size_t payload);

// Tokens that refill at `rate` per second up to `capacity`.
struct token_bucket {
    double tokens = 0;
    uint64_t last_us = 0;
};

void refill(token_bucket* bucket, double rate, double capacity, uint64_t now_us);

enum class budget_verdict { allowed, source_datagrams, source_bytes, total_datagrams, total_bytes };

// Per-source buckets live in a table of bounded size. A source seen for the
// first time starts with full buckets; when the table is full, the source
// seen least recently is forgotten to make room. A flood from many forged
// sources therefore can neither grow the table nor keep a new client out:
// the new client always gets an entry, and a forgotten source is a new one.
class reflection_budget {
  public:
    explicit reflection_budget(const budget_limits& limits);
    // Charges one echo of `bytes` (on the wire) to `source` and to the
    // total, or nothing when any of the limits would be passed.
    budget_verdict charge(const endpoint& source, size_t bytes, uint64_t now_us);
    size_t sources() const {
        return table_.size();
    }

  private:
    struct source_entry {
        uint64_t key = 0;
        token_bucket datagrams;
        token_bucket bytes;
    };
    source_entry* find_or_add(uint64_t key, uint64_t now_us);

    budget_limits limits_;
    double source_byte_burst_;
    double total_datagram_burst_;
    double total_byte_burst_;
    token_bucket total_datagrams_;
    token_bucket total_bytes_;
    // Most recently seen first.
    std::list<source_entry> recency_;
    std::unordered_map<uint64_t, std::list<source_entry>::iterator> table_;
};

} // namespace echo
