// One measurement as sorvane-probe makes it, for every front end (the command
// line, --watch, --serve): each listed target accounted for once, targets that
// share an address split into successive library runs, the results merged into
// one ranking.
#pragma once

#include "probe_options.h"
#include "probe_run.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace probe {

// Why a target has figures or has none.
enum class target_outcome {
    answered,     // measured: the figures are the library's
    no_reply,     // probed, nothing valid came back
    unresolved,   // the host gave no IPv4 address; status 101
    duplicate,    // same address and port as an earlier target; not probed again
    send_failed,  // sending to it failed; status 6
    not_measured, // its run failed before it was measured
};

// "answered", "no reply", "unresolved", "duplicate", "send failed", "not measured".
const char* outcome_text(target_outcome outcome);

struct measured_target {
    target_report report; // rank across the whole measurement; host as the user wrote it
    target_outcome outcome = target_outcome::not_measured;
    uint32_t duplicate_of = 0; // id of the earlier target, for a duplicate
    int run = 0;               // 1-based library run that probed it; 0 when none did
};

struct measurement {
    int rounds = 0;
    int runs = 0;          // library calls made
    int32_t status = 0;    // PROBE_OK when every run completed, else the first failure
    double duration_s = 0; // wall time of all runs
    std::vector<run_report> run_reports;  // each run as the library returned it, in order
    std::vector<measured_target> targets; // answered by score, then the rest; one per listed target
    int answered() const;
};

// Told when each run starts, for a progress bar drawn across all of them.
using run_started = std::function<void(int run, int runs)>;

// Plans and makes the runs. Names longer than the library's host field are
// resolved here and handed over as dotted text. Blocks for about
// expected_measurement_seconds().
measurement measure(const std::vector<target_spec>& targets, int rounds,
                    const run_started& on_run = nullptr);

// The whole measurement's expected duration: every run's, in sequence.
double expected_measurement_seconds(const std::vector<target_spec>& targets, int rounds);

verdict judge(const measurement& result);

} // namespace probe
