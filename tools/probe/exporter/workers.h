// The exporter's runner over worker processes: each run of the queue is made
// in a worker process of its own (sorvane-probe started again, see
// exporter/worker.h), so that runs overlap. A run starts in a free worker only
// while no other run is sending: runs overlap in their wait for late
// replies, and the probes of one run are never sent beside another's. The
// queue never gives two runs under way an address in common. A worker that
// ends is started again; the requests of its run get its failure.
#pragma once

#include "domain/target.h"
#include "exporter/run_queue.h"

#include <functional>

namespace probe {

// Told of every run that ended, with or without a result.
using run_ended = std::function<void(const shared_run& run, const shared_result& shared)>;

// Makes the queue's runs in at most `workers` worker processes until the
// queue is closed, then ends every worker and waits for it. False at once,
// having made no run, when not one worker can be started.
bool run_in_workers(run_queue& queue, int workers, timestamp_source timestamps,
                    const run_ended& ended);

} // namespace probe
