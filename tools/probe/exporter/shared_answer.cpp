/*
 * Splits a shared run back into answers for single requests. One function lists what a request
 * needs measured; the other takes the run's result and picks that request's targets out of it.
 * Both build their key with endpoint_of from the resolved address and the listed port, so a target
 * finds its figures again without the request's own ids passing through the run. No state is kept
 * between calls, and the shared result is only read.
 */
#include "exporter/shared_answer.h"

#include "measurement/resolve.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace probe {

// Nothing here removes repeats: the list is distinct only as long as the plan gives a run to just
// one of the targets that share an endpoint.
std::vector<endpoint> endpoints_to_measure(const measurement_plan& own) {
    std::vector<endpoint> endpoints;
    for (const planned_target& target : own.targets) {
        if (target.run > 0) {
            endpoints.push_back(endpoint_of(target.resolved, target.listed.port));
        }
    }
    return endpoints;
}

measurement answer_from_shared_run(const measurement_plan& own, const shared_result& shared) {
    const measurement& run = shared.result;
    measurement answer;
    answer.rounds = run.rounds;
    answer.timestamps = run.timestamps;
    answer.runs = run.runs;
    answer.status = run.status;
    answer.duration_s = run.duration_s;
    answer.out_of_memory = run.out_of_memory;
    answer.expected_replies = run.expected_replies;

    // Ids in the run are positions plus one, as listed_endpoints numbers them: the third endpoint
    // has id 3. The two must change together.
    std::map<endpoint, uint32_t> id_of_endpoint;
    for (size_t i = 0; i < shared.endpoints.size(); ++i) {
        id_of_endpoint.emplace(shared.endpoints[i], static_cast<uint32_t>(i + 1));
    }
    std::unordered_map<uint32_t, const measured_target*> by_id;
    for (const measured_target& target : run.targets) {
        by_id.emplace(target.report.id, &target);
    }

    for (const planned_target& planned : own.targets) {
        measured_target target;
        auto id = planned.run > 0
                      ? id_of_endpoint.find(endpoint_of(planned.resolved, planned.listed.port))
                      : id_of_endpoint.end();
        auto found = id != id_of_endpoint.end() ? by_id.find(id->second) : by_id.end();
        if (found != by_id.end()) {
            target = *found->second;
        } else {
            target.outcome = planned.outcome;
            target.duplicate_of = planned.duplicate_of;
            target.report.address = planned.resolved.address;
            target.report.address_text = host_address_text(planned.resolved);
            target.report.status =
                planned.outcome == target_outcome::unresolved  ? PROBE_ERR_UNRESOLVED
                : planned.outcome == target_outcome::duplicate ? PROBE_ERR_DUPLICATE
                                                               : PROBE_OK;
        }
        target.ipv6_only = planned.resolved.ipv6_only;
        // A copied report carries the run's numbering; the request's own id, host and port replace
        // it.
        target.report.id = planned.listed.id;
        target.report.host = planned.listed.host;
        target.report.port = planned.listed.port;
        answer.targets.push_back(target);
    }
    // The shared run is ranked already: the request's answered targets keep
    // its order among themselves, the rest follow in the request's order.
    std::stable_partition(answer.targets.begin(), answer.targets.end(),
                          [](const measured_target& t) { return t.has_figures(); });
    auto answered_end = std::find_if(answer.targets.begin(), answer.targets.end(),
                                     [](const measured_target& t) { return !t.has_figures(); });
    std::sort(answer.targets.begin(), answered_end,
              [](const measured_target& a, const measured_target& b) {
                  return a.report.rank < b.report.rank;
              });
    int rank = 0;
    // Shared ranks 2 and 5 become 1 and 2 here, and the targets without figures go on from 3.
    for (measured_target& target : answer.targets) {
        target.report.rank = ++rank;
    }
    return answer;
}

} // namespace probe
