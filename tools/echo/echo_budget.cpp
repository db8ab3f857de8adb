/*
 * Decides whether one more echo fits the sending limits, using token buckets for each source and
 * for the whole process. A charge finds the source's entry, refills the buckets whose limits are
 * on, tests them, and takes tokens only once every test has passed. Source entries sit in a list
 * ordered by last use, and a hash table holds iterators into that list, so the two must change
 * together. The caller supplies the time in microseconds.
 */
#include "echo_budget.h"

#include <algorithm>

namespace echo {

namespace {

// A tenth of a second at the rate, and never less than one largest echo.
double burst_for(double per_s, size_t largest) {
    // At 1,000,000 bytes/s this gives 100,000; at 5,000 bytes/s with a largest echo of 1,500 it
    // gives 1,500 rather than 500.
    return std::max(per_s / 10, static_cast<double>(largest));
}

} // namespace

size_t wire_bytes(size_t payload) {
    // 20 bytes of IPv4 header without options and 8 of UDP, so an 8-byte payload counts as 36.
    return payload + 28;
}

void refill(token_bucket* bucket, double rate, double capacity, uint64_t now_us) {
    // A clock that stands still or steps back adds nothing; the unsigned difference would
    // otherwise wrap and fill the bucket.
    if (now_us > bucket->last_us) {
        double elapsed_s = static_cast<double>(now_us - bucket->last_us) / 1e6;
        bucket->tokens = std::min(capacity, bucket->tokens + elapsed_s * rate);
        bucket->last_us = now_us;
    }
}

reflection_budget::reflection_budget(const budget_limits& limits)
    : limits_(limits),
      source_byte_burst_(burst_for(limits.source_bytes_per_s, limits.largest_datagram_bytes)),
      total_datagram_burst_(std::max(limits.total_datagrams_per_s / 10, 1.0)),
      total_byte_burst_(burst_for(limits.total_bytes_per_s, limits.largest_datagram_bytes)) {
    // A charge needs one whole token, so a smaller burst would refuse every datagram.
    limits_.source_datagram_burst = std::max(limits.source_datagram_burst, 1.0);
    // At least one slot, because find_or_add() takes recency_.back() when the table is full, and
    // that needs a non-empty list.
    limits_.max_sources = std::max<size_t>(limits.max_sources, 1);
    total_datagrams_.tokens = total_datagram_burst_;
    total_bytes_.tokens = total_byte_burst_;
    table_.reserve(limits_.max_sources);
}

reflection_budget::source_entry* reflection_budget::find_or_add(uint64_t key, uint64_t now_us) {
    auto found = table_.find(key);
    if (found != table_.end()) {
        // splice relinks the node without copying it, so the iterator kept in table_ stays valid.
        recency_.splice(recency_.begin(), recency_, found->second);
        return &*found->second;
    }
    if (table_.size() >= limits_.max_sources) {
        // Reuse the least recently seen entry for the newcomer.
        table_.erase(recency_.back().key);
        recency_.splice(recency_.begin(), recency_, std::prev(recency_.end()));
    } else {
        recency_.emplace_front();
    }
    source_entry& entry = recency_.front();
    entry.key = key;
    // Both buckets are overwritten, so a newcomer in a reused node inherits nothing of the
    // forgotten source's spending.
    entry.datagrams = token_bucket{limits_.source_datagram_burst, now_us};
    entry.bytes = token_bucket{source_byte_burst_, now_us};
    table_.emplace(key, recency_.begin());
    return &entry;
}

budget_verdict reflection_budget::charge(const endpoint& source, size_t bytes, uint64_t now_us) {
    const double size = static_cast<double>(bytes);
    const bool per_source = limits_.source_datagrams_per_s > 0 || limits_.source_bytes_per_s > 0;
    source_entry* entry = nullptr;
    if (per_source) {
        entry = find_or_add((static_cast<uint64_t>(source.address) << 16) | source.port, now_us);
        if (limits_.source_datagrams_per_s > 0) {
            refill(&entry->datagrams, limits_.source_datagrams_per_s, limits_.source_datagram_burst,
                   now_us);
            if (entry->datagrams.tokens < 1) {
                return budget_verdict::source_datagrams;
            }
        }
        if (limits_.source_bytes_per_s > 0) {
            refill(&entry->bytes, limits_.source_bytes_per_s, source_byte_burst_, now_us);
            if (entry->bytes.tokens < size) {
                return budget_verdict::source_bytes;
            }
        }
    }
    if (limits_.total_datagrams_per_s > 0) {
        refill(&total_datagrams_, limits_.total_datagrams_per_s, total_datagram_burst_, now_us);
        if (total_datagrams_.tokens < 1) {
            return budget_verdict::total_datagrams;
        }
    }
    if (limits_.total_bytes_per_s > 0) {
        refill(&total_bytes_, limits_.total_bytes_per_s, total_byte_burst_, now_us);
        if (total_bytes_.tokens < size) {
            return budget_verdict::total_bytes;
        }
    }
    if (entry != nullptr) {
        entry->datagrams.tokens -= 1;
        entry->bytes.tokens -= size;
    }
    // A bucket whose limit is off may go below zero here; its test is skipped, so that changes no
    // verdict.
    total_datagrams_.tokens -= 1;
    total_bytes_.tokens -= size;
    return budget_verdict::allowed;
}

} // namespace echo
