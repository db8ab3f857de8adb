// A table of state per source, bounded in size. A source seen for the first
// time starts with a fresh entry; when the table is full, the source seen
// least recently is forgotten to make room. A flood from many forged
// sources therefore can neither grow the table nor keep a new client out:
// the new client always gets an entry, and a forgotten source is a new one.
#pragma once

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

template <typename Value> class lru_table {
  public:
    explicit lru_table(size_t max_entries) : max_entries_(std::max<size_t>(max_entries, 1)) {
        index_.reserve(max_entries_);
    }
    // The entry of `key`; a new key gets `fresh`, the table forgetting its
    // least recently seen key when it is full.
    Value* find_or_add(uint64_t key, const Value& fresh) {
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
        uint64_t key = 0;
        Value value;
    };
    size_t max_entries_;
    // Most recently seen first.
    std::list<entry> recency_;
    std::unordered_map<uint64_t, typename std::list<entry>::iterator> index_;
};

using source_table = lru_table<source_buckets>;

// The key of a source (address and port) in such a table.
inline uint64_t source_key(uint32_t address, uint16_t port) {
    return (static_cast<uint64_t>(address) << 16) | port;
}

} // namespace echo
