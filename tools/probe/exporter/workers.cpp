#include "exporter/workers.h"

#include "exporter/worker.h"
#include "platform/os.h"

#include "measure/run_length.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace probe {

namespace {

// How often the runner looks at its queue and its workers.
constexpr auto tick = std::chrono::milliseconds(10);
// How long the request that leads a run has waited before the run starts:
// the answers of one run come back to their clients at once, and those that
// ask again within this long share one run (2 % of the shortest run).
constexpr auto gather = std::chrono::milliseconds(30);
// A run that has not ended this long after its expected length has hung:
// its worker is ended (and started again), its requests get the failure.
constexpr double overdue_seconds = 10;
// A worker that cannot be started is tried again after this long.
constexpr auto restart_pause = std::chrono::seconds(1);

struct worker {
    child_process process;
    bool busy = false;
    shared_run run;
    worker_job job;
    steady_time sending_until; // the run's last probe is sent by then
    steady_time overdue_at;    // the run has hung by then
    steady_time start_after;   // when it may be started again
};

bool start(worker* w) {
    std::string error;
    if (start_own_child(worker_argument, &w->process, &error)) {
        return true;
    }
    std::fprintf(stderr, "sorvane-probe: cannot start a worker process: %s\n", error.c_str());
    w->start_after = std::chrono::steady_clock::now() + restart_pause;
    return false;
}

steady_time after(steady_time start, double seconds) {
    return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
}

// The run ends for its requests: with the worker's result, or with why
// there is none.
void finish(run_queue& queue, const run_ended& ended, worker* w, entry_result* made,
            const std::string& failed) {
    auto shared = std::make_shared<shared_result>();
    shared->endpoints = w->run.endpoints;
    shared->failed = failed;
    if (made != nullptr) {
        shared->result = measurement_of(*made, listed_endpoints(w->run.endpoints));
    }
    ended(w->run, *shared);
    queue.run_done(w->run.id, shared);
    w->busy = false;
}

// The worker ended or broke its pipe: its run fails, and it is replaced, at
// once when it ended in a run, after a pause when it ended idle (it may end
// as soon as it starts).
void replace(run_queue& queue, const run_ended& ended, worker* w) {
    end_child(&w->process);
    if (w->busy) {
        finish(queue, ended, w, nullptr, "the measurement failed: its worker process ended");
        start(w);
    } else {
        w->start_after = std::chrono::steady_clock::now() + restart_pause;
    }
}

// Reads what a worker wrote: its run's result, or the end of a worker.
void take_result(run_queue& queue, const run_ended& ended, worker* w) {
    entry_result made;
    if (!w->busy || !read_entry_result(w->process.from_child, w->job, &made)) {
        replace(queue, ended, w);
        return;
    }
    finish(queue, ended, w, &made, std::string());
}

bool someone_sending(const std::vector<worker>& workers, steady_time now) {
    for (const worker& w : workers) {
        if (w.busy && now < w.sending_until) {
            return true;
        }
    }
    return false;
}

// Starts the workers that are due, then picks a free one.
worker* free_worker(std::vector<worker>& workers, steady_time now) {
    for (worker& w : workers) {
        if (w.process.id < 0 && now >= w.start_after) {
            start(&w);
        }
    }
    for (worker& w : workers) {
        if (w.process.id >= 0 && !w.busy) {
            return &w;
        }
    }
    return nullptr;
}

// Takes the next run into `w`, waiting a tick at most.
void start_run(run_queue& queue, const run_ended& ended, timestamp_source timestamps, worker* w) {
    shared_run run;
    auto now = std::chrono::steady_clock::now();
    if (!queue.next_run(&run, now + tick, gather)) {
        return;
    }
    w->busy = true;
    w->run = run;
    w->job.rounds = run.rounds;
    w->job.timestamps = timestamps;
    w->job.endpoints = run.endpoints;
    double expected = expected_endpoints_seconds(run.endpoints, run.rounds);
    auto started = std::chrono::steady_clock::now();
    w->sending_until = after(started, expected - run_grace_seconds());
    w->overdue_at = after(started, expected + overdue_seconds);
    if (!write_job(w->process.to_child, w->job)) {
        replace(queue, ended, w);
    }
}

} // namespace

bool run_in_workers(run_queue& queue, int count, timestamp_source timestamps,
                    const run_ended& ended) {
    std::vector<worker> workers(static_cast<size_t>(count));
    int started = 0;
    for (worker& w : workers) {
        started += start(&w) ? 1 : 0;
    }
    if (started == 0) {
        return false;
    }
    while (!queue.closed()) {
        auto now = std::chrono::steady_clock::now();
        bool looked = false; // at the queue, which waits a tick when it has no run
        if (!someone_sending(workers, now)) {
            worker* idle = free_worker(workers, now);
            looked = idle != nullptr;
            if (looked) {
                start_run(queue, ended, timestamps, idle);
            }
        }
        std::vector<int> fds;
        std::vector<worker*> of_fd;
        for (worker& w : workers) {
            if (w.process.id >= 0) {
                fds.push_back(w.process.from_child);
                of_fd.push_back(&w);
            }
        }
        int wait_ms = looked ? 0 : static_cast<int>(tick.count());
        for (size_t ready : wait_readable(fds, wait_ms)) {
            take_result(queue, ended, of_fd[ready]);
        }
        for (worker& w : workers) {
            if (w.busy && std::chrono::steady_clock::now() >= w.overdue_at) {
                std::fputs("sorvane-probe: a worker process's run hung; it is started again\n",
                           stderr);
                replace(queue, ended, &w);
            }
        }
    }
    // Stopping: the runs under way are abandoned with their workers.
    for (worker& w : workers) {
        end_child(&w.process);
        if (w.busy) {
            queue.run_done(w.run.id, nullptr);
        }
    }
    return true;
}

} // namespace probe
