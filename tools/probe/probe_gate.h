// One measurement at a time per process, as the library requires: requests
// wait their turn in arrival order, in a queue of bounded length, each until
// a deadline of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace probe {

enum class admission {
    granted,    // the caller runs now and must call leave()
    queue_full, // max_waiting others were already waiting
    timed_out,  // the deadline passed before its turn came
    closed,     // the gate was closed while it waited
};

class run_gate {
  public:
    explicit run_gate(int max_waiting) : max_waiting_(max_waiting) {}

    admission enter(std::chrono::steady_clock::time_point deadline);
    void leave();
    // Refuses every waiter and every later caller; the one running finishes.
    void close();

    int waiting() const;
    bool running() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable turn_changed_;
    int max_waiting_;
    std::deque<uint64_t> line_; // tickets of the waiters, first come first
    uint64_t next_ticket_ = 0;
    bool running_ = false;
    bool closed_ = false;
};

} // namespace probe
