/*
 * Lets one caller at a time run, in arrival order. enter() grants at once only if nobody runs or
 * waits, so a newcomer cannot overtake; otherwise it queues a ticket until its turn, the deadline
 * or close(). Each granted enter() needs a leave(), or the line stands still.
 */
#include "probe_gate.h"

#include <algorithm>

namespace probe {

admission run_gate::enter(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) {
        return admission::closed;
    }
    if (!running_ && line_.empty()) {
        running_ = true;
        return admission::granted;
    }
    if (static_cast<int>(line_.size()) >= max_waiting_) {
        return admission::queue_full;
    }
    uint64_t ticket = next_ticket_++;
    line_.push_back(ticket);
    bool my_turn = turn_changed_.wait_until(
        lock, deadline, [&] { return closed_ || (!running_ && line_.front() == ticket); });
    // Found by value, since a ticket that timed out may be anywhere in the line.
    line_.erase(std::find(line_.begin(), line_.end(), ticket));
    if (closed_ || !my_turn) {
        // The next in line may be free to go now that this one left.
        turn_changed_.notify_all();
        return closed_ ? admission::closed : admission::timed_out;
    }
    running_ = true;
    return admission::granted;
}

void run_gate::leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    // Wakes all waiters, as only the front one's condition holds.
    turn_changed_.notify_all();
}

void run_gate::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    turn_changed_.notify_all();
}

int run_gate::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(line_.size());
}

bool run_gate::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

} // namespace probe
