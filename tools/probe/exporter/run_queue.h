// The exporter's measurements, shared among the requests that wait
// together, several at once when the runner has several worker processes
// (the library allows one run per process), never two with an address in
// common: a request that names an address of a run under way waits for it
// to end. Every request
// waiting with the same rounds when a run starts goes into it, as far as
// the run stays short enough for each of them, and each takes its own
// targets' figures out of it. Each run is led by the oldest request of the
// client address that led a run least recently, so that the clients take
// turns however many requests one of them sends; the run then takes any
// other request in arrival order. Each waits until a deadline of its own,
// and leaves the line when its client has gone.
#pragma once

#include "exporter/endpoint.h"
#include "measurement/measure.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace probe {

using steady_time = std::chrono::steady_clock::time_point;

// The expected duration of one measurement of these distinct endpoints: as
// many library runs as the most ports given for one address.
double expected_endpoints_seconds(const std::vector<endpoint>& endpoints, int rounds);

struct run_request {
    int rounds = 0;
    std::vector<endpoint> endpoints; // distinct
    steady_time answer_by;           // the measurement must have ended by then
    std::string source;              // the client's address: clients take turns
};

// What the runner measured: the endpoints in the order the run listed them
// (ids 1, 2, 3 ... in `result`).
struct shared_result {
    std::vector<endpoint> endpoints;
    measurement result;
    std::string failed; // why there is no result (its worker process ended); empty when there is
};

// What a runner is to measure next.
struct shared_run {
    uint64_t id = 0; // for run_done
    int rounds = 0;
    std::vector<endpoint> endpoints; // distinct, the oldest request's first
    int requests = 0;                // how many requests share it
};

enum class admission {
    granted,   // measured; the result is set
    timed_out, // its turn would have come too late
    given_up,  // the caller's check said so before its run started
    closed,    // the queue was closed before its run ended
};

class run_queue {
  public:
    // No shared run grows past max_run_seconds; a request alone may take up
    // to that (the caller refuses longer ones).
    explicit run_queue(double max_run_seconds) : max_run_seconds_(max_run_seconds) {}

    // Blocks until a run that included the request has ended, until its turn
    // can no longer come in time, until `give_up` says so, or until the queue
    // is closed. `give_up`, if given, is asked every tenth of a second while
    // the request waits, and by the runner, on its own thread, just before it
    // would take the request into a run.
    admission wait_for_run(const run_request& request, std::shared_ptr<const shared_result>* out,
                           const std::function<bool()>& give_up = nullptr);

    // For the runner: blocks until there is a run to make; false once closed.
    bool next_run(shared_run* out);
    // The same, waiting until `until` at most; false then too (see closed()).
    // A run starts only once the request that leads it has waited `gather`,
    // so that requests sent together (the answers of one run, asked again)
    // go into one run rather than the first of them into a run of its own.
    bool next_run(shared_run* out, steady_time until,
                  std::chrono::steady_clock::duration gather = {});
    // For the runner: the run taken first of those still under way has ended.
    void run_done(const std::shared_ptr<const shared_result>& result);
    // For the runner: run `id` has ended.
    void run_done(uint64_t id, const std::shared_ptr<const shared_result>& result);

    // Refuses every waiter, those of the runs under way and every later
    // caller; the runs stay under way until their runner says they ended.
    void close();

    int waiting() const;
    bool running() const;
    int runs_under_way() const;
    bool closed() const;

  private:
    enum class state { waiting, in_run, done, closed, given_up };
    struct waiter {
        const run_request* request = nullptr;
        const std::function<bool()>* give_up = nullptr;
        double own_seconds = 0;
        steady_time arrived;
        steady_time latest_start;
        state now = state::waiting;
        std::shared_ptr<const shared_result> result;
    };

    void forget_absent_sources();
    // True, and the waiter marked given up, when its client has gone.
    bool gone(waiter* w);
    bool addresses_free(const run_request& request) const;
    // The request to lead the next run: of those that may still start and
    // whose addresses are free, the oldest of the address that led a run
    // least recently. line_.end() when there is none.
    std::list<waiter*>::iterator next_leader(steady_time now);
    // Starts a run led by `head` with every other request that fits it.
    void start_run(std::list<waiter*>::iterator head, steady_time now, shared_run* out);
    struct run_under_way {
        std::vector<waiter*> waiters;
        std::vector<endpoint> endpoints;
    };
    void end_run(std::map<uint64_t, run_under_way>::iterator run,
                 const std::shared_ptr<const shared_result>& result);

    mutable std::mutex mutex_;
    std::condition_variable changed_; // for the runners: the line or the runs changed
    // For the waiters: one of them was taken into a run that ended, given
    // up or closed. Apart from changed_, so that each request that joins
    // the line wakes the runners alone, not every other waiter.
    std::condition_variable waiters_changed_;
    double max_run_seconds_;
    std::list<waiter*> line_; // arrival order
    // The waiters of each run under way, by id (ids rise: the first is the
    // oldest), and how many of those runs probe each address.
    std::map<uint64_t, run_under_way> in_runs_;
    std::map<endpoint, int> busy_addresses_; // by host_of
    uint64_t runs_started_ = 0;
    // When each client address with requests in the line last led a run.
    std::map<std::string, uint64_t> led_at_;
    uint64_t runs_led_ = 0;
    bool closed_ = false;
};

} // namespace probe
