// First cut: one library run of the whole list, outcomes read from the
// statuses. The planner that splits shared addresses replaces it.
#include "probe_measure.h"

#include "probe_exit.h"
#include "probe_os.h"

#include <chrono>
#include <cstring>

namespace probe {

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

static probe_target* build_list(const std::vector<target_spec>& targets) {
    probe_target* head = nullptr;
    for (auto given = targets.rbegin(); given != targets.rend(); ++given) {
        auto* target = static_cast<probe_target*>(alloc_target_block(sizeof(probe_target)));
        if (target == nullptr) {
            while (head != nullptr) {
                probe_target* next = head->next;
                release_target_block(head);
                head = next;
            }
            return nullptr;
        }
        std::memset(target, 0, sizeof *target);
        target->id = given->id;
        std::memcpy(target->host, given->host.c_str(),
                    given->host.size() < sizeof target->host ? given->host.size() + 1 : 0);
        target->port = given->port;
        target->next = head;
        head = target;
    }
    return head;
}

static target_outcome outcome_of(int32_t status, int32_t run_status) {
    switch (status) {
    case PROBE_OK:
        return run_status == PROBE_OK ? target_outcome::answered : target_outcome::not_measured;
    case PROBE_ERR_SEND:
        return target_outcome::send_failed;
    case PROBE_ERR_UNRESOLVED:
        return target_outcome::unresolved;
    case PROBE_ERR_DUPLICATE:
        return target_outcome::duplicate;
    default:
        return target_outcome::no_reply;
    }
}

measurement measure(const std::vector<target_spec>& targets, int rounds,
                    const run_started& on_run) {
    measurement result;
    result.rounds = rounds;
    auto start = std::chrono::steady_clock::now();
    probe_target* head = build_list(targets);
    if (head == nullptr) {
        result.status = PROBE_ERR_SELECT;
        return result;
    }
    if (on_run) {
        on_run(1, 1);
    }
    probe_result* library_result = sorvane(head, rounds, nullptr, nullptr);
    if (library_result == nullptr) {
        result.status = PROBE_ERR_SELECT;
        return result;
    }
    run_report report = snapshot(*library_result, rounds);
    sorvanefree(library_result);
    result.runs = 1;
    result.status = report.status;
    for (const target_report& row : report.targets) {
        measured_target target;
        target.report = row;
        target.outcome = outcome_of(row.status, report.status);
        target.run = 1;
        result.targets.push_back(target);
    }
    result.run_reports.push_back(report);
    result.duration_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

double expected_measurement_seconds(const std::vector<target_spec>& targets, int rounds) {
    std::vector<std::string> hosts;
    for (const target_spec& target : targets) {
        hosts.push_back(target.host);
    }
    return expected_run_seconds(count_usable(resolve_hosts(hosts)), rounds);
}

verdict judge(const measurement& result) {
    if (result.run_reports.empty()) {
        verdict failed;
        failed.exit_code = EXIT_RUN_FAILED;
        failed.message = "the run could not be made (out of memory)";
        return failed;
    }
    return judge(result.run_reports.front());
}

} // namespace probe
