// One measurement as sorvane-probe makes it, for every front end (the command
// line, --watch, --serve): the library's measurement entry measures the list
// (resolving, planning, merging, ranking, the figures), and its reports are
// read into the records the outputs are written from.
#pragma once

#include "domain/target.h"
#include "measurement/figures.h"
#include "measurement/run.h"
#include "platform/os.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace probe {

// Why a target has figures or has none.
enum class target_outcome {
    answered,     // measured: the figures are the library's
    no_reply,     // probed, nothing valid came back
    unresolved,   // the host gave no address of the family asked for; status 101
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
    bool ipv6_only = false;    // unresolved: the name has IPv6 addresses only
    // Every probe's outcome as the library handed it over (by sequence, then
    // copy), and the figures derived from them; both only for probed targets.
    std::vector<probe_outcome> outcomes;
    derived_figures figures;
    // Figures (mean, rms, stddev, loss, score) exist only for answered targets;
    // replies also for no_reply ones, which were probed.
    bool has_figures() const {
        return outcome == target_outcome::answered;
    }
    bool was_probed() const {
        return outcome == target_outcome::answered || outcome == target_outcome::no_reply;
    }
};

struct measurement {
    int rounds = 0;
    // What the round trips were stamped with: kernel only when it was asked
    // for and the system gave its stamps for every run.
    timestamp_source timestamps = timestamp_source::user;
    // Where the round trips started: kernel only when every run that probed
    // a target had the system's departure stamps.
    timestamp_source send_timestamps = timestamp_source::user;
    int runs = 0;          // library runs made
    int32_t status = 0;    // PROBE_OK when every run completed, else the first failure;
                           // PROBE_ERR_NO_TARGETS when no target was usable (no run made)
    double duration_s = 0; // wall time of all runs
    std::vector<measured_target> targets; // answered by score, then the rest; one per listed target
    // Set when a target is not one host (see measure): nothing was sent.
    std::string refused;
    int answered() const;

    bool out_of_memory = false;   // a run could not be made for want of memory
    int32_t expected_replies = 0; // per probed target (rounds x 5); 0 when nothing was sent
    // Over every answered target of all runs, as the library gives them;
    // meaningful only when answered() > 0.
    double mean_ms = 0, rms_ms = 0, stddev_ms = 0, loss_percent = 0, score = 0;
    // Derived over every answered target's outcomes, as the library gives them.
    derived_figures figures;
};

// Told once the names are looked up and the runs planned, before anything is
// sent: the whole measurement's expected duration. Returning false ends the
// measurement there, with nothing sent.
using measurement_planned = std::function<bool(double expected_seconds)>;

// A target as planned: its address and which run probes it, or why none does.
struct planned_target {
    listed_target listed;
    host_address resolved;
    target_outcome outcome = target_outcome::not_measured; // unresolved, duplicate, or
                                                           // not_measured until its run
    uint32_t duplicate_of = 0;
    int run = 0; // 1-based; 0 for unresolved targets, duplicates and those not one host
    // Why the address is not one host ("is a multicast address ..."); empty
    // when it is one.
    std::string not_one_host;
};

struct measurement_plan {
    std::vector<planned_target> targets; // in the order given
    std::vector<int> run_sizes;          // targets probed by each run, in order
    int runs() const {
        return static_cast<int>(run_sizes.size());
    }
};

// The exporter's plan of one request, for its cost limit and for sharing a
// run between requests, as the library's measurement entry plans it (asked
// for the plan alone: nothing is sent): as few runs as keep each run's
// addresses distinct, the k-th distinct port given for an address in run k,
// a target with the address and port of an earlier one its duplicate, an
// address that is not one host (multicast, a broadcast, 0.0.0.0/8,
// 240.0.0.0/4, an IPv6 one the library does not measure) with its reason and
// no run. `addresses` are those the targets resolved to, of either family;
// no name is looked up here. Linear in the number of
// targets.
measurement_plan plan_runs(const std::vector<listed_target>& targets,
                           const std::vector<host_address>& addresses);

// Each run's expected duration, in order; and their sum.
std::vector<double> expected_run_durations(const measurement_plan& plan, int rounds);
double expected_measurement_seconds(const measurement_plan& plan, int rounds);

// Measures the targets through the library's measurement entry: names
// looked up by the library (in the file named by SORVANE_PROBE_HOSTS when it
// is set), repeats and unresolvable hosts accounted for, several ports of
// one address in successive runs. With `refuse_not_one_host`, a target that
// is a group or a network (multicast, a broadcast, 0.0.0.0/8, 240.0.0.0/4)
// ends the measurement before anything is sent, with `refused` set;
// 255.255.255.255 is taken for a host that does not resolve either way, and
// is never sent to. `timestamps` is what is asked for; the measurement
// says what was used; `family` which addresses of a name are measured (with
// family_choice::both a name of both families gives a target for each).
// Blocks for about the expected duration.
measurement measure(const std::vector<listed_target>& targets, int rounds,
                    const measurement_planned& on_planned = nullptr,
                    bool refuse_not_one_host = false,
                    timestamp_source timestamps = timestamp_source::user,
                    family_choice family = family_choice::by_default);

// The library's SORVANE_RESOLVE_* value of a choice.
uint32_t resolve_family(family_choice family);

// The address of a report as the outputs show it: dotted IPv4, or IPv6 in
// RFC 5952's form with the zone of a link-local address; empty when the
// report has none (unresolved, or the limited broadcast, which reads as
// unresolved).
std::string report_address_text(const sorvane_target_report& report);

// What one call of the entry gave back, pointer-free, so that a worker
// process can hand it over as it is: the call's result (its `reports`
// pointer null), the reports ranked best first, and each probed target's
// outcomes, two slots an endpoint (its IPv4 target, then its IPv6 one).
struct entry_result {
    int rounds = 0;
    int32_t status = 0;
    sorvane_measurement entry = {};
    std::vector<sorvane_target_report> reports;
    std::vector<std::vector<probe_outcome>> outcomes;
    std::string refused; // see measurement::refused
};

// measure() in two halves: the entry's call, and its result read into the
// records the outputs use (the outcomes are moved out of `made`).
entry_result call_entry(const std::vector<listed_target>& targets, int rounds,
                        const measurement_planned& on_planned, bool refuse_not_one_host,
                        timestamp_source timestamps,
                        family_choice family = family_choice::by_default);
measurement measurement_of(entry_result& made, const std::vector<listed_target>& targets);

// The entry's derived figures as the outputs read them.
derived_figures derived_of(const sorvane_figures& figures);

// Lines for stderr beside the output: names with IPv6 addresses only.
std::vector<std::string> measurement_notes(const measurement& result);

} // namespace probe
