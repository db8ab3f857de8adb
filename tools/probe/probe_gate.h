// The exporter's measurements, one at a time per process as the library
// requires, shared among the requests that wait together: every request
// waiting with the same rounds when a run starts goes into it, as far as
// the run stays short enough for each of them, and each takes its own
// targets' figures out of it. Requests are taken in arrival order, so the
// oldest is always in the next run; each waits until a deadline of its own.
#pragma once

#include "probe_measure.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace probe {

using steady_time = std::chrono::steady_clock::time_point;

// An address (network order) and port, as one number.
inline uint64_t endpoint_key(uint32_t address, uint16_t port) {
    return (static_cast<uint64_t>(address) << 16) | port;
}

// The expected duration of one measurement of these distinct endpoints: as
// many library runs as the most ports given for one address.
double expected_endpoints_seconds(const std::vector<uint64_t>& endpoints, int rounds);

struct run_request {
    int rounds = 0;
    std::vector<uint64_t> endpoints; // distinct
    steady_time answer_by;           // the measurement must have ended by then
};

// What the runner measured: the endpoints in the order the run listed them
// (ids 1, 2, 3 ... in `result`).
struct shared_result {
    std::vector<uint64_t> endpoints;
    measurement result;
};

// What a runner is to measure next.
struct shared_run {
    int rounds = 0;
    std::vector<uint64_t> endpoints; // distinct, the oldest request's first
    int requests = 0;                // how many requests share it
};

enum class admission {
    granted,   // measured; the result is set
    timed_out, // its turn would have come too late
    closed,    // the queue was closed before its run ended
};

class run_queue {
  public:
    // No shared run grows past max_run_seconds; a request alone may take up
    // to that (the caller refuses longer ones).
    explicit run_queue(double max_run_seconds) : max_run_seconds_(max_run_seconds) {}

    // Blocks until a run that included the request has ended, until its turn
    // can no longer come in time, or until the queue is closed.
    admission wait_for_run(const run_request& request, std::shared_ptr<const shared_result>* out);

    // For the runner: blocks until there is a run to make; false once closed.
    bool next_run(shared_run* out);
    // For the runner: the run taken last has ended.
    void run_done(std::shared_ptr<const shared_result> result);

    // Refuses every waiter, those of the run under way and every later caller.
    void close();

    int waiting() const;
    bool running() const;

  private:
    enum class state { waiting, in_run, done, closed };
    struct waiter {
        const run_request* request = nullptr;
        double own_seconds = 0;
        steady_time latest_start;
        state now = state::waiting;
        std::shared_ptr<const shared_result> result;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    double max_run_seconds_;
    std::list<waiter*> line_; // arrival order
    std::vector<waiter*> in_run_;
    bool running_ = false;
    bool closed_ = false;
};

} // namespace probe
