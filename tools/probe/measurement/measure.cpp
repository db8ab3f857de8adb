// Plans runs for the exporter's cost and sharing, and makes a measurement
// through the library's measurement entry, reading its reports back.
#include "measurement/measure.h"

#include "domain/ipv6_text.h"
#include "measurement/resolve.h"

#include "measure/run_length.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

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

// One duration for each run, taken from the number of targets in it: run_sizes {4, 1} gives the
// expected time for 4 targets and then for 1. The runs of a measurement follow one another, which
// is why expected_measurement_seconds can add these up.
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

namespace {

// An absent figure is stored as 0 whatever the library left in the field, so a reader that skips
// `present` gets the same number each time.
optional_ms figure_if(bool present, double ms) {
    optional_ms value;
    value.present = present;
    value.ms = present ? ms : 0.0;
    return value;
}

} // namespace

derived_figures derived_of(const sorvane_figures& f) {
    derived_figures d;
    d.probes = f.probes;
    d.unique_replies = f.unique_replies;
    d.duplicates = f.duplicates;
    d.lost = f.lost;
    d.reordered = f.reordered;
    // One flag covers five figures, min, median, p90, p99 and max, so they are present or absent
    // together; jitter and ipdv each have a flag of their own.
    bool quantiles = (f.present & SORVANE_HAS_QUANTILES) != 0;
    d.min = figure_if(quantiles, f.min_ms);
    d.median = figure_if(quantiles, f.median_ms);
    d.p90 = figure_if(quantiles, f.p90_ms);
    d.p99 = figure_if(quantiles, f.p99_ms);
    d.max = figure_if(quantiles, f.max_ms);
    d.jitter = figure_if((f.present & SORVANE_HAS_JITTER) != 0, f.jitter_ms);
    d.ipdv = figure_if((f.present & SORVANE_HAS_IPDV) != 0, f.ipdv_ms);
    d.unique_loss_percent = f.unique_loss_percent;
    d.record = f;
    return d;
}

namespace {

// The library's figures (mean, rms, stddev, loss, score) into a target's row
// or the whole measurement, when they were measured; they stay 0 otherwise.
template <typename Record> void copy_library_figures(const sorvane_figures& f, Record* into) {
    // SORVANE_HAS_SCORE stands for all five figures here, so a record gets all of them or none.
    // The record type is a template parameter because a target's row and the whole measurement
    // carry the same field names.
    if ((f.present & SORVANE_HAS_SCORE) != 0) {
        into->mean_ms = f.mean_ms;
        into->rms_ms = f.rms_ms;
        into->stddev_ms = f.stddev_ms;
        into->loss_percent = f.loss_percent;
        into->score = f.score;
    }
}

// What one call of the entry hands over, on this thread.
struct entry_call {
    // The library writes into this array through the pointer given to it, and on_progress reads it
    // during the call, so it must not be resized until the entry has returned.
    std::vector<sorvane_target_report> reports;
    std::vector<std::vector<probe_outcome>> outcomes; // by outcome_slot
    int32_t cancel = 0;
    bool planned = false;
    bool refuse_not_one_host = false;
    std::string refused;
    const std::vector<listed_target>* listed = nullptr;
    const measurement_planned* on_planned = nullptr;
};

// The order of the tests matters: multicast comes first for both families, any other IPv6 case
// gets the general text, and the remaining flags are for IPv4 blocks. With none of them set the
// address is taken for a network's broadcast.
const char* not_one_host_text(uint32_t flags, uint16_t family) {
    if ((flags & SORVANE_REPORT_MULTICAST) != 0) {
        return family == SORVANE_FAMILY_IPV6 ? "is a multicast address (ff00::/8), not one host"
                                             : "is a multicast address (224.0.0.0/4), not one host";
    }
    if (family == SORVANE_FAMILY_IPV6) {
        return "is not the address of one host";
    }
    if ((flags & SORVANE_REPORT_THIS_NETWORK) != 0) {
        return "is in 0.0.0.0/8 (this network), not one host";
    }
    if ((flags & SORVANE_REPORT_RESERVED) != 0) {
        return "is in the reserved block 240.0.0.0/4, not one host";
    }
    if ((flags & SORVANE_REPORT_LOOPBACK_BROADCAST) != 0) {
        return "is the loopback broadcast address, not one host";
    }
    return "is the broadcast address of a local network, not one host";
}

// A group or a network; 255.255.255.255 reads as a host that did not resolve.
bool refusable(const sorvane_target_report& report) {
    return report.status == PROBE_ERR_NOT_UNICAST &&
           (report.flags & SORVANE_REPORT_LIMITED_BROADCAST) == 0;
}

// The first progress call comes after the look-ups, before anything is sent,
// with the reports holding the plan in list order: the moment to refuse.
void SORVANE_CALL on_progress(void* context, uint32_t, uint32_t, uint32_t, uint32_t,
                              double expected_seconds) {
    auto* call = static_cast<entry_call*>(context);
    // Later progress calls return here, so the refusal check and the caller's on_planned run once
    // for each entry call.
    if (call->planned) {
        return;
    }
    call->planned = true;
    try {
        if (call->refuse_not_one_host) {
            // Only the first refusable report is named; returning at once also means that
            // on_planned is not told of a refused measurement.
            for (const sorvane_target_report& report : call->reports) {
                if (refusable(report)) {
                    const listed_target& given = (*call->listed)[report.endpoint_index];
                    call->refused = "target " + in_quotes(given.host) + " " +
                                    not_one_host_text(report.flags, report.family);
                    __atomic_store_n(&call->cancel, 1, __ATOMIC_RELAXED);
                    return;
                }
            }
        }
        if (*call->on_planned && !(*call->on_planned)(expected_seconds)) {
            __atomic_store_n(&call->cancel, 1, __ATOMIC_RELAXED);
        }
    } catch (...) {
        __atomic_store_n(&call->cancel, 1, __ATOMIC_RELAXED); // nothing may unwind the library
    }
}

// An endpoint measured over both families has a report for each.
size_t outcome_slot(const sorvane_target_report& report) {
    // Endpoint 3 has slot 6 for IPv4 and slot 7 for IPv6; a report without a family shares the
    // even slot. call_entry and measurement_of size the outcomes to two slots an endpoint to
    // match.
    return size_t{2} * report.endpoint_index + (report.family == SORVANE_FAMILY_IPV6 ? 1 : 0);
}

void SORVANE_CALL on_outcomes(void* context, const sorvane_target_report* report,
                              const probe_outcome* outcomes, uint32_t count) {
    auto* call = static_cast<entry_call*>(context);
    try {
        call->outcomes[outcome_slot(*report)].assign(outcomes, outcomes + count);
    } catch (...) {
        // No exception may pass back through the library, so a failed copy leaves this target
        // without outcomes and the measurement goes on.
        call->outcomes[outcome_slot(*report)].clear();
    }
}

// Gives address_none for a report that is not IPv4 and for 255.255.255.255. Otherwise the four
// address bytes are copied as they lie, with no change of byte order.
uint32_t ipv4_of(const sorvane_target_report& report) {
    if (report.family != SORVANE_FAMILY_IPV4 ||
        (report.flags & SORVANE_REPORT_LIMITED_BROADCAST) != 0) {
        return address_none;
    }
    uint32_t address = 0;
    std::memcpy(&address, report.address, 4);
    return address;
}

} // namespace

uint32_t resolve_family(family_choice family) {
    switch (family) {
    case family_choice::ipv4:
        return SORVANE_RESOLVE_IPV4;
    case family_choice::ipv6:
        return SORVANE_RESOLVE_IPV6;
    case family_choice::both:
        return SORVANE_RESOLVE_BOTH;
    case family_choice::by_default:
        break;
    }
    return SORVANE_RESOLVE_DEFAULT;
}

std::string report_address_text(const sorvane_target_report& report) {
    if (report.family == SORVANE_FAMILY_IPV4) {
        return address_text(ipv4_of(report));
    }
    if (report.family != SORVANE_FAMILY_IPV6) {
        return std::string();
    }
    ipv6_bytes bytes;
    std::memcpy(bytes.data(), report.address, bytes.size());
    std::string text = ipv6_text(bytes);
    // The zone as the library names it (an interface), else its number.
    const char* zone =
        static_cast<const char*>(std::memchr(report.address_text, '%', sizeof report.address_text));
    if (zone != nullptr) {
        // For an address_text of "fe80::1%eth0", `zone` points at offset 7 and "%eth0" is
        // appended, percent sign included. The length is bounded by what is left of the array
        // after that offset, so the scan stays inside it even without a terminating NUL.
        size_t length = strnlen(zone, sizeof report.address_text -
                                          static_cast<size_t>(zone - report.address_text));
        text.append(zone, length);
    } else if (report.scope_id != 0) {
        // With no zone name in the text, a scope_id of 3 is appended as "%3".
        text += "%" + std::to_string(report.scope_id);
    }
    return text;
}

namespace {

target_outcome outcome_of(int32_t status) {
    switch (status) {
    case PROBE_OK:
        return target_outcome::answered;
    case PROBE_ERR_NO_REPLY:
        return target_outcome::no_reply;
    case PROBE_ERR_SEND:
        return target_outcome::send_failed;
    case PROBE_ERR_DUPLICATE:
        return target_outcome::duplicate;
    case PROBE_ERR_UNRESOLVED:
    case PROBE_ERR_NOT_UNICAST: // only the limited broadcast gets this far
    case PROBE_ERR_BAD_HOST:
        return target_outcome::unresolved;
    // A status that is not listed above leaves the target not measured, and target_of then shows
    // PROBE_OK for it in place of the library's value.
    default:
        return target_outcome::not_measured;
    }
}

// One report as the outputs read it: the host as the user wrote it, the
// reason for a target without figures, and the status the outputs show.
measured_target target_of(const sorvane_target_report& report, const listed_target& given,
                          int runs_made, std::vector<probe_outcome>* outcomes) {
    measured_target target;
    target_report& row = target.report;
    row.rank = static_cast<int>(report.rank);
    row.id = given.id;
    row.host = given.host;
    row.port = report.port;
    row.address = ipv4_of(report);
    row.address_text = report_address_text(report);
    row.replies = report.figures.replies;
    copy_library_figures(report.figures, &row);
    // A target can be planned for a run that was not made: with 2 runs made, a target planned for
    // run 3 gets 0, which stands for no run.
    target.run = static_cast<int>(report.run) <= runs_made ? static_cast<int>(report.run) : 0;
    target.duplicate_of = report.duplicate_of;
    target.ipv6_only = (report.flags & SORVANE_REPORT_IPV6_ONLY) != 0;
    target.outcome = outcome_of(report.status);
    // The statuses the outputs have always shown: the library's, and the
    // planned PROBE_OK for a target its failed run did not measure.
    if (target.outcome == target_outcome::unresolved) {
        row.status = PROBE_ERR_UNRESOLVED;
    } else if (target.outcome == target_outcome::not_measured) {
        row.status = PROBE_OK;
    } else {
        row.status = report.status;
    }
    // was_probed reads target.outcome, so that must be set first. The outcomes are moved out of
    // the entry's result, so each slot can be read only once.
    if (target.was_probed()) {
        target.figures = derived_of(report.figures);
        target.outcomes = std::move(*outcomes);
    }
    return target;
}

} // namespace

entry_result call_entry(const std::vector<listed_target>& targets, int rounds,
                        const measurement_planned& on_planned, bool refuse_not_one_host,
                        timestamp_source timestamps, family_choice family) {
    std::vector<sorvane_endpoint> endpoints(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        // The endpoints borrow the host strings from `targets`, so the list must stay unchanged
        // until sorvane_measure has returned.
        endpoints[i].host = targets[i].host.c_str();
        endpoints[i].id = targets[i].id;
        endpoints[i].port = targets[i].port;
    }
    entry_call call;
    // Both families can give a name two reports; never an empty array.
    call.reports.resize((family == family_choice::both ? 2 : 1) * targets.size() + 1);
    call.outcomes.resize(2 * targets.size());
    call.refuse_not_one_host = refuse_not_one_host;
    call.listed = &targets;
    call.on_planned = &on_planned;

    sorvane_measure_options options = {};
    options.size = sizeof options;
    options.rounds = rounds;
    options.family = resolve_family(family);
    options.timestamps = timestamps == timestamp_source::kernel ? SORVANE_TIMESTAMPS_KERNEL
                                                                : SORVANE_TIMESTAMPS_USER;
    const char* hosts_file = std::getenv(hosts_file_variable);
    // A variable that is set but empty is treated like an unset one, and the library gets no hosts
    // file.
    options.hosts_file = hosts_file != nullptr && *hosts_file != '\0' ? hosts_file : nullptr;
    // The callbacks and the library meet in `call`: on_progress ends the measurement by setting
    // `cancel`, and `context` brings each callback back to this call's state, so no global is
    // needed.
    options.cancel = &call.cancel;
    options.on_progress = on_progress;
    options.on_outcomes = on_outcomes;
    options.context = &call;
    entry_result made;
    made.entry.size = sizeof made.entry;
    made.entry.report_capacity = static_cast<uint32_t>(call.reports.size());
    made.entry.reports = call.reports.data();
    made.status = sorvane_measure(endpoints.empty() ? nullptr : endpoints.data(),
                                  static_cast<uint32_t>(endpoints.size()), &options, &made.entry);
    made.entry.reports = nullptr; // the reports are held below
    made.rounds = rounds;
    made.refused = call.refused;
    // For 3 targets with both families the array has 7 slots, 6 for reports and 1 spare, so at
    // most 6 are kept. A larger report_count is cut to that, and the unused tail is dropped.
    call.reports.resize(std::min<size_t>(made.entry.report_count, call.reports.size() - 1));
    made.reports = std::move(call.reports);
    made.outcomes = std::move(call.outcomes);
    return made;
}

measurement measurement_of(entry_result& made, const std::vector<listed_target>& targets) {
    const sorvane_measurement& entry = made.entry;
    measurement result;
    result.rounds = made.rounds;
    result.timestamps = entry.timestamps == SORVANE_TIMESTAMPS_KERNEL ? timestamp_source::kernel
                                                                      : timestamp_source::user;
    result.refused = made.refused;
    result.runs = static_cast<int>(entry.runs);
    result.status = made.status;
    result.duration_s = entry.duration_s;
    result.expected_replies = entry.figures.expected_replies;
    copy_library_figures(entry.figures, &result);
    result.figures = derived_of(entry.figures);
    // Two slots an endpoint are ensured here, whatever size `made` came with, so that the indexing
    // by outcome_slot below stays in range for an endpoint_index that passes the check against the
    // list.
    made.outcomes.resize(2 * targets.size());
    bool probed = false;
    bool sent_on_kernel_stamps = true;
    // Only answered and unanswered targets count here. One of them without a kernel send stamp
    // turns the whole measurement to user stamps, and `probed` keeps a measurement in which
    // nothing was probed from reading as kernel.
    for (const sorvane_target_report& report : made.reports) {
        if (report.status == PROBE_OK || report.status == PROBE_ERR_NO_REPLY) {
            probed = true;
            sent_on_kernel_stamps &= (report.stamps & SORVANE_STAMPS_KERNEL_SEND) != 0;
        }
    }
    result.send_timestamps =
        probed && sent_on_kernel_stamps ? timestamp_source::kernel : timestamp_source::user;
    for (const sorvane_target_report& report : made.reports) {
        if (report.endpoint_index >= targets.size()) {
            continue; // not a report of this list
        }
        result.targets.push_back(target_of(report, targets[report.endpoint_index], result.runs,
                                           &made.outcomes[outcome_slot(report)]));
    }
    return result;
}

measurement measure(const std::vector<listed_target>& targets, int rounds,
                    const measurement_planned& on_planned, bool refuse_not_one_host,
                    timestamp_source timestamps, family_choice family) {
    entry_result made =
        call_entry(targets, rounds, on_planned, refuse_not_one_host, timestamps, family);
    return measurement_of(made, targets);
}

namespace {

// The reports as the entry planned them, copied at its first progress call
// (before anything is sent), and the cancel that ends the call there.
struct plan_call {
    std::vector<sorvane_target_report> reports;
    std::vector<sorvane_target_report> planned;
    int32_t cancel = 0;
};

void SORVANE_CALL take_plan(void* context, uint32_t, uint32_t, uint32_t, uint32_t, double) {
    auto* call = static_cast<plan_call*>(context);
    // The cancel flag doubles as the mark that the plan was taken: a further call returns before
    // it can overwrite the copy with reports changed later.
    if (__atomic_load_n(&call->cancel, __ATOMIC_RELAXED) != 0) {
        return;
    }
    __atomic_store_n(&call->cancel, 1, __ATOMIC_RELAXED);
    try {
        call->planned = call->reports;
    } catch (...) {
        call->planned.clear(); // read below as a plan the entry did not give
    }
}

} // namespace

measurement_plan plan_runs(const std::vector<listed_target>& targets,
                           const std::vector<host_address>& addresses) {
    measurement_plan plan;
    plan.targets.resize(targets.size());
    // Only resolved targets go to the entry, each as its address text, so
    // that it looks nothing up; `index_of` leads back to the target.
    std::vector<std::string> texts;
    std::vector<sorvane_endpoint> endpoints;
    std::vector<size_t> index_of;
    for (size_t i = 0; i < targets.size(); ++i) {
        planned_target& planned = plan.targets[i];
        planned.listed = targets[i];
        planned.resolved = i < addresses.size() ? addresses[i] : host_address();
        std::string text = host_address_text(planned.resolved);
        // A target without address text is settled here and does not reach the entry, so the
        // endpoints are numbered without it: with targets 0, 1, 2 and target 1 unresolved,
        // index_of is {0, 2} and endpoint 1 is target 2.
        if (text.empty()) {
            planned.outcome = target_outcome::unresolved;
            continue;
        }
        texts.push_back(text);
        index_of.push_back(i);
    }
    // The c_str pointers are taken only now that `texts` is full, because growing the vector later
    // could move the strings and leave the pointers dangling.
    endpoints.resize(texts.size());
    for (size_t k = 0; k < texts.size(); ++k) {
        endpoints[k].host = texts[k].c_str();
        endpoints[k].id = targets[index_of[k]].id;
        endpoints[k].port = targets[index_of[k]].port;
    }
    plan_call call;
    call.reports.resize(endpoints.size() + 1); // never an empty array
    sorvane_measure_options options = {};
    options.size = sizeof options;
    options.rounds = 1; // the plan does not depend on the rounds
    options.cancel = &call.cancel;
    options.on_progress = take_plan;
    options.context = &call;
    sorvane_measurement entry = {};
    entry.size = sizeof entry;
    entry.report_capacity = static_cast<uint32_t>(call.reports.size());
    entry.reports = call.reports.data();
    sorvane_measure(endpoints.empty() ? nullptr : endpoints.data(),
                    static_cast<uint32_t>(endpoints.size()), &options, &entry);
    // `reports` has at least one element, so a `planned` that was not filled, or was cleared by
    // take_plan, differs from it in size. Throwing keeps an empty plan from passing for a request
    // that costs nothing.
    if (call.planned.size() != call.reports.size()) {
        throw std::bad_alloc(); // the entry gave no plan: it could not get memory
    }
    // The spare slot at the end is not read. endpoint_index counts the resolved targets only, so
    // index_of is needed to reach the target a report belongs to.
    for (size_t k = 0; k < endpoints.size(); ++k) {
        const sorvane_target_report& report = call.planned[k];
        planned_target& planned = plan.targets[index_of[report.endpoint_index]];
        if (report.status == PROBE_ERR_DUPLICATE) {
            planned.outcome = target_outcome::duplicate;
            planned.duplicate_of = report.duplicate_of;
        } else if (report.status == PROBE_ERR_NOT_UNICAST) {
            // The outcome stays not_measured here; the reason text, together with run 0, is what
            // tells this target from one that waits for its run.
            planned.not_one_host = not_one_host_text(report.flags, report.family);
        } else if (report.run > 0) {
            planned.run = static_cast<int>(report.run);
            // Runs are 1-based and need not be met in order. When run 3 is seen first, run_sizes
            // grows to three entries of 0 and the one at index 2 is then raised to 1.
            if (planned.run > plan.runs()) {
                plan.run_sizes.resize(static_cast<size_t>(planned.run), 0);
            }
            ++plan.run_sizes[static_cast<size_t>(planned.run - 1)];
        }
    }
    return plan;
}

std::vector<std::string> measurement_notes(const measurement& result) {
    std::vector<std::string> notes;
    std::vector<const measured_target*> in_order;
    for (const measured_target& target : result.targets) {
        if (target.ipv6_only) {
            in_order.push_back(&target);
        }
    }
    // The targets come in the order of the reports, so the notes are put in order of id; among
    // equal ids the order is not fixed, as std::sort is not stable.
    std::sort(in_order.begin(), in_order.end(),
              [](const measured_target* a, const measured_target* b) {
                  return a->report.id < b->report.id;
              });
    notes.reserve(in_order.size());
    for (const measured_target* target : in_order) {
        notes.push_back("host '" + target->report.host +
                        "' has IPv6 addresses only; no IPv4 address to measure");
    }
    return notes;
}

} // namespace probe
