// The exporter's worker processes: sorvane-probe started again by the
// exporter with worker_argument, making one run at a time for it. The
// library allows one run per process, so runs overlap only in processes of
// their own. The exporter writes a job (rounds, the stamps asked for, the
// distinct endpoints); the worker measures them through the library's
// measurement entry and writes back what the entry gave, as it is (the
// records are pointer-free and both ends are the same program). A worker
// ends when its input closes.
#pragma once

#include "exporter/endpoint.h"
#include "measurement/measure.h"

#include <cstdint>
#include <vector>

namespace probe {

// The hidden argument that makes sorvane-probe a worker.
constexpr const char* worker_argument = "--exporter-worker";

struct worker_job {
    int rounds = 0;
    timestamp_source timestamps = timestamp_source::user;
    std::vector<endpoint> endpoints; // distinct
};

// The endpoints as the entry is given them: each its address text and
// port, ids 1, 2, 3 ... in order, so that no name is looked up.
std::vector<listed_target> listed_endpoints(const std::vector<endpoint>& endpoints);

bool write_job(int fd, const worker_job& job);
// False when the pipe closed first or what came is not a job: a family other
// than IPv4 or IPv6, an IPv4 address with bytes past its fourth or a zone,
// a zone that is not one (see parse_ipv6_text), a count or rounds out of
// bounds.
bool read_job(int fd, worker_job* job);
bool write_entry_result(int fd, const entry_result& made);
// False when the pipe closed first or what came is not a result for `job`.
bool read_entry_result(int fd, const worker_job& job, entry_result* made);

// The worker's loop: jobs in, results out, until its input closes. Returns
// the exit status.
int run_worker();

} // namespace probe
