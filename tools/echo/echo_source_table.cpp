/*
 * Pairs a list in order of last use with a hash map from key to list node, so finding a source,
 * marking it recent and dropping the oldest need no scan.
 */
#include "echo_source_table.h"

#include <algorithm>
#include <iterator>

namespace echo {

// A now_us not after last_us changes nothing, which keeps the unsigned difference from wrapping.
// Rate 10 over 500,000 µs adds 5 tokens, up to capacity.
void refill(token_bucket* bucket, double rate, double capacity, uint64_t now_us) {
    if (now_us > bucket->last_us) {
        double elapsed_s = static_cast<double>(now_us - bucket->last_us) / 1e6;
        bucket->tokens = std::min(capacity, bucket->tokens + elapsed_s * rate);
        bucket->last_us = now_us;
    }
}

// At least one entry, because a full table must have a last one to reuse.
source_table::source_table(size_t max_sources) : max_sources_(std::max<size_t>(max_sources, 1)) {
    index_.reserve(max_sources_);
}

source_buckets* source_table::find_or_add(uint64_t key, const source_buckets& fresh) {
    auto found = index_.find(key);
    if (found != index_.end()) {
        recency_.splice(recency_.begin(), recency_, found->second);
        return &found->second->buckets;
    }
    if (index_.size() >= max_sources_) {
        // Reuse the least recently seen entry for the newcomer.
        index_.erase(recency_.back().key);
        // splice moves the node itself, so iterators held in index_ stay valid.
        recency_.splice(recency_.begin(), recency_, std::prev(recency_.end()));
    } else {
        recency_.emplace_front();
    }
    entry& e = recency_.front();
    e.key = key;
    e.buckets = fresh;
    index_.emplace(key, recency_.begin());
    return &e.buckets;
}

} // namespace echo
