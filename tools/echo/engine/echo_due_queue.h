// Echoes waiting for their due time (the delay impairment), earliest first,
// in arrival order among equal times. Bounded in entries and in bytes held.
#pragma once

#include "domain/echo_address.h"

#include <cstddef>
#include <cstdint>
#include <queue>
#include <vector>

namespace echo {

struct pending_echo {
    uint64_t due_us = 0;
    uint64_t sequence = 0;
    size_t listener = 0;
    endpoint to;
    endpoint from;
    std::vector<uint8_t> payload;
};

class due_queue {
  public:
    due_queue(size_t max_entries, size_t max_bytes)
        : max_entries_(max_entries), max_bytes_(max_bytes) {}
    // False (and nothing queued) when the queue is full.
    bool push(pending_echo echo);
    bool empty() const {
        return heap_.empty();
    }
    size_t size() const {
        return heap_.size();
    }
    uint64_t next_due_us() const;
    // Removes and returns the earliest echo if it is due at now_us.
    bool pop_due(uint64_t now_us, pending_echo* echo);

  private:
    struct later {
        bool operator()(const pending_echo& a, const pending_echo& b) const {
            return a.due_us != b.due_us ? a.due_us > b.due_us : a.sequence > b.sequence;
        }
    };
    size_t max_entries_;
    size_t max_bytes_;
    size_t bytes_ = 0;
    uint64_t next_sequence_ = 0;
    std::priority_queue<pending_echo, std::vector<pending_echo>, later> heap_;
};

} // namespace echo
