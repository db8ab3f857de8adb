// A table of state per source, bounded in size. A source seen for the first
// time starts with a fresh entry; when the table is full, the source seen
// least recently is forgotten to make room. A flood from many forged
// sources therefore can neither grow the table nor keep a new client out:
// the new client always gets an entry, and a forgotten source is a new one.
#pragma once

#include "domain/echo_address.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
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
    uint64_t seen = 0;    // datagrams charged or refused since the entry was made
    uint64_t last_us = 0; // when the last of them came
};

// An address's byte budget, in two halves: one that only its regular
// sources draw on (first), and one that every source may use.
struct address_buckets {
    token_bucket regular;
    token_bucket shared;
};

// A stream: a source and the listener address and port it sent to.
struct stream_id {
    endpoint source;
    endpoint local;
};

bool operator==(const stream_id& a, const stream_id& b);

// The tables' hash of their keys: sources (address and port; a prefix of
// addresses with port 0) and streams. Every byte of the address counts, so
// IPv6 sources that differ anywhere are apart.
struct key_hash {
    size_t operator()(const endpoint& key) const;
    size_t operator()(const stream_id& key) const;
};

template <typename Value, typename Key = endpoint> class lru_table {
  public:
    explicit lru_table(size_t max_entries) : max_entries_(std::max<size_t>(max_entries, 1)) {
        index_.reserve(max_entries_);
    }
    // The entry of `key`; a new key gets `fresh`, the table forgetting its
    // least recently seen key when it is full.
    Value* find_or_add(const Key& key, const Value& fresh) {
        auto found = index_.find(key);
        if (found != index_.end()) {
            recency_.splice(recency_.begin(), recency_, found->second);
            return &found->second->value;
        }
        if (index_.size() >= max_entries_) {
            // Reuse the least recently seen entry for the newcomer.
            index_.erase(recency_.back().key);
            recency_.splice(recency_.begin(), recency_, std::prev(recency_.end()));
        } else {
            recency_.emplace_front();
        }
        entry& e = recency_.front();
        e.key = key;
        e.value = fresh;
        index_.emplace(key, recency_.begin());
        return &e.value;
    }
    size_t size() const {
        return index_.size();
    }

  private:
    struct entry {
        Key key;
        Value value;
    };
    size_t max_entries_;
    // Most recently seen first.
    std::list<entry> recency_;
    std::unordered_map<Key, typename std::list<entry>::iterator, key_hash> index_;
};

using source_table = lru_table<source_buckets>;

} // namespace echo
