/*
 * Copies the library's linked list of results into a run_report that owns its rows and strings,
 * and counts the targets in it that answered.
 */
#include "measurement/run.h"

#include "measurement/resolve.h"

#include <cstring>

namespace probe {

// A run that failed as a whole counts no answers, whatever the status of its rows.
int run_report::answered() const {
    if (status != PROBE_OK) {
        return 0;
    }
    int count = 0;
    for (const target_report& target : targets) {
        if (target.status == PROBE_OK) {
            ++count;
        }
    }
    return count;
}

run_report snapshot(const probe_result& result, int rounds) {
    run_report report;
    report.rounds = rounds;
    report.status = result.status;
    report.expected_replies = result.expected_replies;
    report.mean_ms = result.mean_ms;
    report.rms_ms = result.rms_ms;
    report.stddev_ms = result.stddev_ms;
    report.loss_percent = result.loss_percent;
    report.score = result.score;
    int rank = 0;
    // The list is already in ranking order, so a row's rank is simply its position, counted from
    // 1.
    for (const target_result* node = result.results; node != nullptr; node = node->next) {
        const probe_target& target = *node->target;
        target_report row;
        row.rank = ++rank;
        row.id = target.id;
        // The host is a fixed array that may be full with no terminator; the search stops at its
        // end and then the whole array is taken.
        const void* end = std::memchr(target.host, '\0', sizeof target.host);
        size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - target.host)
                            : sizeof target.host;
        row.host.assign(target.host, length);
        row.port = target.port;
        row.address = target.address;
        row.address_text = probe::address_text(target.address);
        row.status = target.status;
        row.replies = node->replies;
        row.mean_ms = node->mean_ms;
        row.rms_ms = node->rms_ms;
        row.stddev_ms = node->stddev_ms;
        row.loss_percent = node->loss_percent;
        row.score = node->score;
        report.targets.push_back(row);
    }
    return report;
}

} // namespace probe
