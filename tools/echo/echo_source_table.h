// A table of token buckets per source, bounded in size. A source seen for
// the first time starts with full buckets; when the table is full, the
// source seen least recently is forgotten to make room. A flood from many
// forged sources therefore can neither grow the table nor keep a new client
// out: the new client always gets an entry, and a forgotten source is a new
// one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

namespace echo {

// Tokens that refill at `rate` per second up to `capacity`.
struct token_bucket {
    double tokens = 0;
    uint64_t last_us = 0;
};

void refill(token_bucket* bucket, double rate, double capacity, uint64_t now_us);

struct source_buckets {
    token_bucket datagrams;
    token_bucket bytes;
};

class source_table {
  public:
    explicit source_table(size_t max_sources);
    // The buckets of `key`; a new key gets `fresh`, the table forgetting its
    // least recently seen key when it is full.
    source_buckets* find_or_add(uint64_t key, const source_buckets& fresh);
    size_t size() const {
        return index_.size();
    }

  private:
    struct entry {
        uint64_t key = 0;
        source_buckets buckets;
    };
    size_t max_sources_;
    // Most recently seen first.
    std::list<entry> recency_;
    std::unordered_map<uint64_t, std::list<entry>::iterator> index_;
};

} // namespace echo
