// Plans the runs (shared addresses split, repeats left out), makes them one
// after the other and merges what the library wrote back into one ranking.
#include "probe_measure.h"

#include "probe_exit.h"
#include "probe_format.h"
#include "probe_resolve.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>

namespace probe {

// not_measured leaves the switch for the final return, which also covers a value outside the enum.
const char* outcome_text(target_outcome outcome) {
    switch (outcome) {
    case target_outcome::answered:
        return "answered";
    case target_outcome::no_reply:
        return "no reply";
    case target_outcome::unresolved:
        return "unresolved";
    case target_outcome::duplicate:
        return "duplicate";
    case target_outcome::send_failed:
        return "send failed";
    case target_outcome::not_measured:
        break;
    }
    return "not measured";
}

int measurement::answered() const {
    int count = 0;
    for (const measured_target& target : targets) {
        count += target.outcome == target_outcome::answered ? 1 : 0;
    }
    return count;
}

// Pairs targets with addresses by index and gives each new endpoint the next run of its address,
// so that no run holds an address twice. For A:80, B:80, A:443, A:80 the runs are 1, 1, 2 and
// none: the last is a duplicate of the first, and run_sizes ends as {2, 1}.
measurement_plan plan_runs(const std::vector<listed_target>& targets,
                           const std::vector<host_address>& addresses) {
    measurement_plan plan;
    std::unordered_map<uint64_t, uint32_t> first_with_endpoint; // address and port -> id
    std::unordered_map<uint32_t, int> runs_of_address;          // ports seen so far
    plan.targets.reserve(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        planned_target planned;
        planned.listed = targets[i];
        planned.resolved = i < addresses.size() ? addresses[i] : host_address();
        uint32_t address = planned.resolved.address;
        if (address == address_none) {
            // Unresolved targets never enter the endpoint map, so two of them with the same port
            // do not count as duplicates of each other.
            planned.outcome = target_outcome::unresolved;
        } else {
            uint64_t endpoint = (static_cast<uint64_t>(address) << 16) | planned.listed.port;
            auto first = first_with_endpoint.emplace(endpoint, planned.listed.id);
            // emplace leaves an existing entry alone, so every repeat points at the first target
            // with that endpoint, by its listed id and not its position.
            if (!first.second) {
                planned.outcome = target_outcome::duplicate;
                planned.duplicate_of = first.first->second;
            } else {
                planned.run = ++runs_of_address[address];
                if (planned.run > plan.runs()) {
                    plan.run_sizes.push_back(0);
                }
                ++plan.run_sizes[static_cast<size_t>(planned.run - 1)];
            }
        }
        plan.targets.push_back(planned);
    }
    return plan;
}

measurement_plan plan_measurement(const std::vector<listed_target>& targets) {
    // One host per target, repeats included, because plan_runs matches the addresses to the
    // targets by index.
    std::vector<std::string> hosts;
    hosts.reserve(targets.size());
    for (const listed_target& target : targets) {
        hosts.push_back(target.host);
    }
    return plan_runs(targets, resolve_hosts(hosts));
}

// One entry for each run, in the order measure() makes them.
std::vector<double> expected_run_durations(const measurement_plan& plan, int rounds) {
    std::vector<double> durations;
    for (int size : plan.run_sizes) {
        durations.push_back(expected_run_seconds(size, rounds));
    }
    return durations;
}

double expected_measurement_seconds(const measurement_plan& plan, int rounds) {
    double total = 0;
    for (double duration : expected_run_durations(plan, rounds)) {
        total += duration;
    }
    return total;
}

// Resolves the hosts just for the estimate. A caller that goes on to measure can make one plan and
// use it for both, so that estimate and measurement rest on the same addresses.
double expected_measurement_seconds(const std::vector<listed_target>& targets, int rounds) {
    return expected_measurement_seconds(plan_measurement(targets), rounds);
}

namespace {

void release_list(probe_target* head) {
    while (head != nullptr) {
        // The link has to be read before its block is released.
        probe_target* next = head->next;
        release_target_block(head);
        head = next;
    }
}

// One run's records, in list order, each host the dotted text of its
// planned address. Null when memory ran out; nothing is left allocated.
probe_target* build_list(const measurement_plan& plan, const std::vector<size_t>& members) {
    probe_target* head = nullptr;
    // Each record is put in front of the list, so walking the members backwards leaves the first
    // one at the head.
    for (auto index = members.rbegin(); index != members.rend(); ++index) {
        const planned_target& planned = plan.targets[*index];
        auto* target = static_cast<probe_target*>(alloc_target_block(sizeof(probe_target)));
        if (target == nullptr) {
            release_list(head);
            return nullptr;
        }
        // Clears the whole record, so the fields not set below reach the library as zero.
        std::memset(target, 0, sizeof *target);
        target->id = static_cast<uint32_t>(*index + 1); // the position, whatever ids were given
        std::string dotted = address_text(planned.resolved.address);
        // The extra byte is the terminating null; dotted IPv4 text has at most 15 characters, so
        // this copies 16 bytes at most.
        std::memcpy(target->host, dotted.c_str(), dotted.size() + 1);
        target->port = planned.listed.port;
        target->next = head;
        head = target;
    }
    return head;
}

// What a record the library wrote back says about its target. `repeated`:
// its address equals an earlier target's in the same run.
target_outcome outcome_of(const target_report& row, int32_t run_status, bool repeated) {
    // Tested before the duplicate case, since unresolved records share the address address_none
    // without being repeats of one another.
    if (row.address == address_none || row.status == PROBE_ERR_UNRESOLVED) {
        return target_outcome::unresolved;
    }
    if (repeated || row.status == PROBE_ERR_DUPLICATE) {
        return target_outcome::duplicate;
    }
    switch (row.status) {
    case PROBE_OK:
        // A target counts as answered only if its whole run completed; in a failed run even a
        // record with PROBE_OK becomes not_measured.
        return run_status == PROBE_OK ? target_outcome::answered : target_outcome::not_measured;
    case PROBE_ERR_SEND:
        return target_outcome::send_failed;
    case PROBE_ERR_NO_REPLY:
        return target_outcome::no_reply;
    default:
        return target_outcome::not_measured;
    }
}

// Takes a run's records into the targets (in list order), with the reasons
// read from the statuses and the addresses written back. A record's id is
// its target's position in the list, from 1 (see build_list).
void take_run(const run_report& report, int run, std::vector<measured_target>* targets) {
    std::vector<const target_report*> in_list_order;
    for (const target_report& row : report.targets) {
        // The id is used as an index below, so records outside the list are left out.
        if (row.id >= 1 && row.id <= targets->size()) {
            in_list_order.push_back(&row);
        }
    }
    // "First at an address" has to mean first in the user's list, whatever order the report has
    // its records in.
    std::sort(in_list_order.begin(), in_list_order.end(),
              [](const target_report* a, const target_report* b) { return a->id < b->id; });
    std::unordered_map<uint32_t, size_t> first_at_address;
    for (const target_report* row : in_list_order) {
        measured_target& target = (*targets)[row->id - 1];
        // The plan puts an address into a run once, so a repeat here comes from the address the
        // library wrote back, which replaces the planned one.
        auto first = first_at_address.emplace(row->address, row->id - 1);
        bool repeated = row->address != address_none && !first.second;
        target.outcome = outcome_of(*row, report.status, repeated);
        target.run = run;
        // The earlier target has a lower position and was handled before this one, so its report
        // already carries the user's id again. Zero means that no earlier target was found, even
        // if the library itself reported a duplicate.
        target.duplicate_of = repeated ? (*targets)[first.first->second].report.id : 0;
        target_report given = target.report; // id and host as the user gave them
        target.report = *row;
        target.report.id = given.id;
        target.report.host = given.host;
        // Brings the status into line with the outcome, which may have been decided by the address
        // alone.
        if (target.outcome == target_outcome::unresolved) {
            target.report.status = PROBE_ERR_UNRESOLVED;
        } else if (target.outcome == target_outcome::duplicate) {
            target.report.status = PROBE_ERR_DUPLICATE;
        }
    }
}

// Each run's outcomes by position in the list (a record's id less one).
// Called by the library on this thread; nothing may be thrown through it.
struct outcome_capture {
    std::vector<std::vector<probe_outcome>>* by_position;
    bool out_of_memory = false;
};

// Files the outcomes under the record's position, which build_list stored as its id. They are
// copied, and a failed allocation is just noted here; measure() throws for it once the library has
// returned.
void SORVANE_CALL keep_outcomes(void* context, const probe_target* target,
                                const probe_outcome* outcomes, uint32_t count) {
    auto* capture = static_cast<outcome_capture*>(context);
    if (target == nullptr || target->id < 1 || target->id > capture->by_position->size()) {
        return;
    }
    try {
        (*capture->by_position)[target->id - 1].assign(outcomes, outcomes + count);
    } catch (const std::bad_alloc&) {
        capture->out_of_memory = true;
    }
}

// Works out each probed target's own figures, then the pooled ones. The pool reads outcomes
// through pointers into result->targets, so that vector must not change until pool_figures
// returns.
void derive(measurement* result) {
    std::vector<const std::vector<probe_outcome>*> answered;
    for (measured_target& target : result->targets) {
        if (!target.was_probed()) {
            target.outcomes.clear();
            continue;
        }
        target.figures = derive_figures(target.outcomes);
        if (target.has_figures()) {
            answered.push_back(&target.outcomes);
        }
    }
    result->figures = pool_figures(answered);
}

// Lower is better, and loss weighs by its square. A mean of 20, a deviation of 4 and a loss of 10
// give 20 + 1.6 + 150 = 171.6. The test for zero deviation also avoids dividing 0 by 0 when the
// mean is 0.
double quality_score(double mean, double sd, double loss) {
    double spread = sd != 0.0 ? ((sd * sd) / mean) * 2.0 : 0.0;
    return mean + spread + loss * loss * 1.5;
}

// The run figures over the answered targets of every run: the library's own
// for a single completed run, otherwise pooled the way it pools one run's.
void merge_figures(measurement* result) {
    if (result->runs == 1 && result->run_reports.front().status == PROBE_OK) {
        const run_report& only = result->run_reports.front();
        result->mean_ms = only.mean_ms;
        result->rms_ms = only.rms_ms;
        result->stddev_ms = only.stddev_ms;
        result->loss_percent = only.loss_percent;
        result->score = only.score;
        return;
    }
    int64_t answered = 0, replies = 0;
    double sum = 0, sum_of_squares = 0;
    for (const measured_target& target : result->targets) {
        if (target.outcome != target_outcome::answered) {
            continue;
        }
        const target_report& row = target.report;
        ++answered;
        replies += row.replies;
        // Weighted by replies: 10 ms over 10 replies and 40 ms over 5 pool to 300 / 15 = 20 ms,
        // not 25. The squares are rebuilt from the rms in the same way, so the deviation covers
        // the differences between targets too.
        sum += row.mean_ms * row.replies;
        sum_of_squares += row.rms_ms * row.rms_ms * row.replies;
    }
    // Nothing to divide by: no answered target had replies, or no run completed to set
    // expected_replies. The run figures keep their initial values.
    if (replies == 0 || result->expected_replies <= 0) {
        return;
    }
    result->mean_ms = sum / static_cast<double>(replies);
    result->rms_ms = std::sqrt(sum_of_squares / static_cast<double>(replies));
    double variance = result->rms_ms * result->rms_ms - result->mean_ms * result->mean_ms;
    // Rounding can push the variance of nearly equal round trips slightly below zero, where the
    // root would be NaN.
    result->stddev_ms = variance > 0.0 ? std::sqrt(variance) : 0.0;
    // The division is in integers, so the share received is rounded down and the loss up: 29
    // replies of 30 give 96 and a loss of 4, not 3.33.
    result->loss_percent =
        static_cast<double>(100 - replies * 100 / (answered * result->expected_replies));
    result->score = quality_score(result->mean_ms, result->stddev_ms, result->loss_percent);
}

} // namespace

// Answered targets by score (ties: earlier run, then the library's order),
// then the rest in the order given; ranks from 1.
void rank_targets(std::vector<measured_target>* targets) {
    std::vector<measured_target> answered, rest;
    for (measured_target& target : *targets) {
        (target.outcome == target_outcome::answered ? answered : rest).push_back(target);
    }
    std::stable_sort(answered.begin(), answered.end(),
                     [](const measured_target& a, const measured_target& b) {
                         if (a.report.score != b.report.score) {
                             return a.report.score < b.report.score;
                         }
                         if (a.run != b.run) {
                             return a.run < b.run;
                         }
                         // This is still the library's rank within its run; the final ranks are
                         // written after the sort because they overwrite it.
                         return a.report.rank < b.report.rank;
                     });
    targets->clear();
    targets->insert(targets->end(), answered.begin(), answered.end());
    targets->insert(targets->end(), rest.begin(), rest.end());
    int rank = 0;
    for (measured_target& target : *targets) {
        target.report.rank = ++rank;
    }
}

// Makes the planned runs in turn and stops at the first that fails, keeping what earlier runs
// measured. Until ranking, a target's index here is its position in the plan, which the record
// ids, members and outcomes all depend on.
measurement measure(const measurement_plan& plan, int rounds, const run_started& on_run) {
    measurement result;
    result.rounds = rounds;
    auto start = std::chrono::steady_clock::now();

    std::vector<measured_target> targets(plan.targets.size());
    std::vector<std::vector<size_t>> members(static_cast<size_t>(plan.runs()));
    for (size_t i = 0; i < plan.targets.size(); ++i) {
        const planned_target& planned = plan.targets[i];
        measured_target& target = targets[i];
        target.report.id = planned.listed.id;
        target.report.host = planned.listed.host;
        target.report.port = planned.listed.port;
        target.report.address = planned.resolved.address;
        target.outcome = planned.outcome;
        target.duplicate_of = planned.duplicate_of;
        target.ipv6_only = planned.resolved.ipv6_only;
        // Targets that go into no run keep this status to the end, as no record comes back for
        // them.
        target.report.status = planned.outcome == target_outcome::unresolved  ? PROBE_ERR_UNRESOLVED
                               : planned.outcome == target_outcome::duplicate ? PROBE_ERR_DUPLICATE
                                                                              : PROBE_OK;
        // Run 0 marks a target the plan left out of every run, because it was unresolved or a
        // duplicate.
        if (planned.run > 0) {
            members[static_cast<size_t>(planned.run - 1)].push_back(i);
        }
    }

    // With no run planned the loop below does nothing and this status stands.
    result.status = plan.runs() == 0 ? PROBE_ERR_NO_TARGETS : PROBE_OK;
    // Sized before the first run, since keep_outcomes indexes it by position and does not grow it.
    std::vector<std::vector<probe_outcome>> outcomes(plan.targets.size());
    outcome_capture capture{&outcomes};
    for (int run = 1; run <= plan.runs(); ++run) {
        if (on_run) {
            on_run(run, plan.runs());
        }
        probe_target* head = build_list(plan, members[static_cast<size_t>(run - 1)]);
        probe_result* library_result =
            head != nullptr
                ? sorvane_outcomes(head, rounds, nullptr, nullptr, keep_outcomes, &capture)
                : nullptr;
        if (library_result == nullptr) {
            release_list(head); // the records stay ours when no result came back
            result.out_of_memory = true;
            // A status is needed for a run without a result; judge() looks at out_of_memory first,
            // so this one does not reach its message.
            result.status = PROBE_ERR_SELECT;
            break;
        }
        // The report has to be taken before the library's result is freed.
        run_report report = snapshot(*library_result, rounds);
        sorvanefree(library_result);
        // Failed runs count too, which lets judge() name the one that failed by this number.
        ++result.runs;
        if (report.status == PROBE_OK && result.expected_replies == 0) {
            result.expected_replies = report.expected_replies;
        }
        take_run(report, run, &targets);
        result.run_reports.push_back(report);
        // The records of the failed run are already taken in above. Targets of later runs keep
        // their planned outcome.
        if (report.status != PROBE_OK) {
            result.status = report.status;
            break;
        }
    }
    // Must come before rank_targets, while both vectors are still in list order.
    for (size_t i = 0; i < targets.size(); ++i) {
        targets[i].outcomes = std::move(outcomes[i]);
    }
    if (capture.out_of_memory) {
        throw std::bad_alloc(); // the runs are made; only their outcomes could not be kept
    }
    result.targets = std::move(targets);
    derive(&result);
    rank_targets(&result.targets);
    merge_figures(&result);
    // Runs from the start of this function, so resolving the hosts, done while planning, is not
    // included.
    result.duration_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

measurement measure(const std::vector<listed_target>& targets, int rounds,
                    const run_started& on_run) {
    return measure(plan_measurement(targets), rounds, on_run);
}

// The order of the tests matters: running out of memory also sets a failing status, and a failed
// run may leave no target answered, so the more specific cause is tested first. The message stays
// empty on success.
verdict judge(const measurement& result) {
    verdict judged;
    if (result.out_of_memory) {
        judged.exit_code = EXIT_RUN_FAILED;
        judged.message = "a run could not be made (out of memory)";
    } else if (result.status == PROBE_ERR_NO_TARGETS) {
        judged.exit_code = EXIT_NO_USABLE;
        judged.message =
            "no usable target: every host was unresolvable or repeated an earlier target";
    } else if (result.status != PROBE_OK) {
        judged.exit_code = EXIT_RUN_FAILED;
        // The number is given only when more than one run was made: a failure in the second reads
        // "run 2 failed", in a first run "the run failed".
        judged.message = (result.runs > 1 ? "run " + std::to_string(result.runs) : "the run") +
                         " failed with status " + std::to_string(result.status) + " (" +
                         status_name(result.status) + ": " + run_status_text(result.status) + ")";
    } else if (result.answered() == 0) {
        judged.exit_code = EXIT_NO_ANSWER;
        judged.message = "no target answered";
    } else {
        judged.exit_code = EXIT_ANSWERED;
    }
    return judged;
}

std::vector<std::string> measurement_notes(const measurement& result) {
    std::vector<std::string> notes;
    std::vector<const measured_target*> in_order;
    for (const measured_target& target : result.targets) {
        if (target.ipv6_only) {
            in_order.push_back(&target);
        }
    }
    // The targets may already be ranked, so the notes are put back in order of the ids. A host
    // listed with two ports gets two notes.
    std::sort(in_order.begin(), in_order.end(),
              [](const measured_target* a, const measured_target* b) {
                  return a->report.id < b->report.id;
              });
    for (const measured_target* target : in_order) {
        notes.push_back("host '" + target->report.host +
                        "' has IPv6 addresses only; sorvane measures IPv4 only");
    }
    return notes;
}

} // namespace probe
