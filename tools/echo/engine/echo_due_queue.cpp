#include "engine/echo_due_queue.h"

#include <utility>

namespace echo {

bool due_queue::push(pending_echo echo) {
    if (heap_.size() >= max_entries_ || bytes_ + echo.payload.size() > max_bytes_) {
        return false;
    }
    bytes_ += echo.payload.size();
    echo.sequence = next_sequence_++;
    heap_.push(std::move(echo));
    return true;
}

uint64_t due_queue::next_due_us() const {
    return heap_.empty() ? UINT64_MAX : heap_.top().due_us;
}

bool due_queue::pop_due(uint64_t now_us, pending_echo* echo) {
    if (heap_.empty() || heap_.top().due_us > now_us) {
        return false;
    }
    // top() is const; the payload is moved out before the entry is dropped.
    *echo = std::move(const_cast<pending_echo&>(heap_.top()));
    heap_.pop();
    bytes_ -= echo->payload.size();
    return true;
}

} // namespace echo
