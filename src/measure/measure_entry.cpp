// The measurement entry: endpoints as the user writes them, resolved,
// planned into library runs, run one after another through the run driver,
// merged and ranked into the caller's reports.
#include "sorvane.h"

#include "engine/cancel.h"
#include "engine/probe_exchange.h"
#include "interface/run_driver.h"
#include "measure/figures.h"
#include "measure/first_replies.h"
#include "measure/host_text.h"
#include "measure/merge.h"
#include "measure/plan.h"
#include "measure/resolve.h"
#include "measure/run_length.h"
#include "measure/unicast.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// What the runs hand over on this thread through the outcomes callback.
struct run_capture {
    sorvane_target_report* reports;
    first_reply_store first_replies; // those of answered targets
    bool keep_outcomes = false;      // the caller asked for them
    std::vector<std::vector<probe_outcome>> outcomes;
    bool out_of_memory = false;
};

void SORVANE_CALL take_outcomes(void* context, const probe_target* target,
                                const probe_outcome* outcomes, uint32_t count) {
    auto* capture = static_cast<run_capture*>(context);
    uint32_t index = target->id - 1;
    try {
        derive_figures(outcomes, count, &capture->reports[index].figures);
        if (target->status == PROBE_OK) {
            store_first_replies(outcomes, count, &capture->first_replies);
        }
        if (capture->keep_outcomes) {
            capture->outcomes[index].assign(outcomes, outcomes + count);
        }
    } catch (...) {
        capture->out_of_memory = true;
    }
}

double seconds_since(int64_t start) {
    return static_cast<double>(g_platform.counter_ticks() - start) /
           static_cast<double>(g_platform.counter_frequency());
}

void release_list(probe_target* head) {
    while (head != nullptr) {
        probe_target* next = head->next;
        g_platform.release(head);
        head = next;
    }
}

// One run's records in list order, each id its report index + 1: an IPv4
// target's host the dotted text of its address, which the run resolves as
// sorvane() does; an IPv6 target's address and port in `destinations`, which
// the run takes as given. Null when memory ran out.
probe_target* build_run_list(const std::vector<uint32_t>& members,
                             const sorvane_target_report* reports,
                             std::vector<plat_address>* destinations) {
    destinations->clear();
    probe_target* head = nullptr;
    for (auto index = members.rbegin(); index != members.rend(); ++index) {
        auto* target = static_cast<probe_target*>(g_platform.alloc(sizeof(probe_target)));
        if (target == nullptr) {
            release_list(head);
            return nullptr;
        }
        const sorvane_target_report& report = reports[*index];
        std::memset(target, 0, sizeof *target);
        target->id = *index + 1;
        target->port = report.port;
        if (report.family == SORVANE_FAMILY_IPV6) {
            plat_address destination = {};
            destination.family = PLAT_AF_INET6;
            destination.port = plat_htons(report.port);
            std::memcpy(destination.address6, report.address, 16);
            destination.scope_id = report.scope_id;
            destinations->push_back(destination);
        } else {
            std::string dotted = dotted_text(report_ipv4(report));
            std::memcpy(target->host, dotted.c_str(), dotted.size() + 1);
        }
        target->next = head;
        head = target;
    }
    std::reverse(destinations->begin(), destinations->end());
    return head;
}

void report_progress(const sorvane_measure_options& options, uint32_t runs_done, uint32_t runs,
                     uint32_t targets_done, uint32_t targets, double expected_seconds) {
    if (options.on_progress == nullptr) {
        return;
    }
    try {
        options.on_progress(options.context, runs_done, runs, targets_done, targets,
                            expected_seconds);
    } catch (...) {
        // A host's exception is dropped here: it must not unwind the library.
    }
}

bool options_usable(const sorvane_measure_options& options) {
    bool family_known =
        options.family == SORVANE_RESOLVE_DEFAULT || options.family == SORVANE_RESOLVE_IPV4 ||
        options.family == SORVANE_RESOLVE_IPV6 || options.family == SORVANE_RESOLVE_BOTH;
    bool timestamps_known = options.timestamps == SORVANE_TIMESTAMPS_DEFAULT ||
                            options.timestamps == SORVANE_TIMESTAMPS_USER ||
                            options.timestamps == SORVANE_TIMESTAMPS_KERNEL;
    return options.size >= sizeof(sorvane_measure_options) && options.rounds >= 0 &&
           options.rounds <= SORVANE_MAX_ROUNDS && family_known && timestamps_known &&
           options.reserved == 0;
}

void clear_result(sorvane_measurement* result) {
    uint32_t size = result->size;
    uint32_t capacity = result->report_capacity;
    sorvane_target_report* reports = result->reports;
    std::memset(result, 0, sizeof *result);
    result->size = size;
    result->report_capacity = capacity;
    result->reports = reports;
}

// After memory ran out part way: every report plain, in list order.
void reset_reports(const sorvane_endpoint* endpoints, uint32_t count,
                   sorvane_target_report* reports) {
    for (uint32_t i = 0; i < count; ++i) {
        std::memset(&reports[i], 0, sizeof reports[i]);
        reports[i].id = endpoints[i].id;
        reports[i].endpoint_index = i;
        reports[i].port = endpoints[i].port;
        reports[i].status = PROBE_ERR_NOT_MEASURED;
        reports[i].rank = i + 1;
    }
}

// Looks every usable endpoint's host up (each distinct text once) and plans
// the runs, writing *report_count reports; `cancelled` tells a cancel during
// the look-ups.
std::vector<std::vector<uint32_t>> look_up_and_plan(const sorvane_endpoint* endpoints,
                                                    uint32_t count,
                                                    const sorvane_measure_options& options,
                                                    sorvane_target_report* reports,
                                                    uint32_t* report_count, bool* cancelled) {
    std::vector<const char*> texts(count);
    for (uint32_t i = 0; i < count; ++i) {
        bool usable = usable_endpoint(endpoints[i].host, endpoints[i].port);
        texts[i] = usable ? endpoints[i].host : nullptr;
    }
    resolve_request request;
    request.hosts_file = options.hosts_file;
    request.timeout_ms = options.resolve_timeout_ms;
    request.cancel = options.cancel;
    request.family = options.family;
    std::vector<host_lookup> resolved = resolve_hosts(texts, request, cancelled);
    return plan_runs(endpoints, count, resolved, options.family, current_interface_broadcasts(),
                     reports, report_count);
}

// The list's derived figures, pooling the answered targets in list order,
// and, when one run measured them all, that run's own library figures (more
// runs are merged once the reports are ranked).
void form_list_figures(sorvane_measurement* result, int32_t status,
                       const sorvane_figures& run_figures, run_capture* capture) {
    std::vector<const sorvane_figures*> answered;
    for (uint32_t i = 0; i < result->report_count; ++i) {
        const sorvane_target_report& report = result->reports[i];
        if (report.status == PROBE_OK) {
            answered.push_back(&report.figures);
            result->figures.replies += report.figures.replies;
        }
    }
    result->answered = static_cast<uint32_t>(answered.size());
    // Read back only now that no run's buffers are held.
    std::vector<uint32_t> round_trips_us = stored_round_trips(capture->first_replies);
    capture->first_replies = first_reply_store();
    pool_figures(answered, &round_trips_us, &result->figures);
    if (result->runs == 1 && status == PROBE_OK && result->answered > 0) {
        result->figures.mean_ms = run_figures.mean_ms;
        result->figures.rms_ms = run_figures.rms_ms;
        result->figures.stddev_ms = run_figures.stddev_ms;
        result->figures.loss_percent = run_figures.loss_percent;
        result->figures.score = run_figures.score;
        result->figures.present |= SORVANE_HAS_SCORE;
    }
}

// Each probed target's outcomes, in rank order, to the host's callback.
void hand_over_outcomes(const sorvane_measure_options& options,
                        const sorvane_target_report* reports, uint32_t count,
                        const run_capture& capture) {
    if (options.on_outcomes == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const sorvane_target_report& report = reports[i];
        if (report.status != PROBE_OK && report.status != PROBE_ERR_NO_REPLY) {
            continue;
        }
        const std::vector<probe_outcome>& kept = capture.outcomes[report.endpoint_index];
        try {
            options.on_outcomes(options.context, &report, kept.empty() ? nullptr : kept.data(),
                                static_cast<uint32_t>(kept.size()));
        } catch (...) {
            // dropped, as around every host callback
        }
    }
}

// A run's own figures as the library formed them.
sorvane_figures library_figures_of(const probe_result& made) {
    sorvane_figures figures = {};
    figures.mean_ms = made.mean_ms;
    figures.rms_ms = made.rms_ms;
    figures.stddev_ms = made.stddev_ms;
    figures.loss_percent = made.loss_percent;
    figures.score = made.score;
    return figures;
}

// One planned run through the run driver; its member list is let go, the
// run's records holding it now. Null when memory ran out. `timestamps_used`
// is what its exchange received with, `stamps` its SORVANE_STAMPS_* bits.
probe_result* make_run(std::vector<uint32_t>* members, const sorvane_measurement& result,
                       const sorvane_measure_options& options, run_capture* capture,
                       uint32_t* timestamps_used, uint32_t* stamps) {
    std::vector<plat_address> destinations;
    probe_target* head = build_run_list(*members, result.reports, &destinations);
    std::vector<uint32_t>().swap(*members);
    if (head == nullptr) {
        return nullptr;
    }
    exchange_options exchange;
    exchange.timestamps = result.timestamps;
    exchange.cancel = options.cancel;
    exchange.destinations = destinations.empty() ? nullptr : destinations.data();
    probe_result* made =
        run_driver(head, result.rounds, nullptr, nullptr, take_outcomes, capture, &exchange);
    if (made == nullptr) {
        release_list(head); // the records stay ours when no result came back
    }
    *timestamps_used = exchange.timestamps_used;
    *stamps =
        (exchange.timestamps_used == SORVANE_TIMESTAMPS_KERNEL ? SORVANE_STAMPS_KERNEL_RECEIVE
                                                               : 0u) |
        (exchange.send_timestamps_used == SORVANE_TIMESTAMPS_KERNEL ? SORVANE_STAMPS_KERNEL_SEND
                                                                    : 0u);
    return made;
}

// Writes a run's stamps into the reports it probed.
void mark_run_stamps(sorvane_target_report* reports, uint32_t count, uint32_t run,
                     uint32_t stamps) {
    for (uint32_t i = 0; i < count; ++i) {
        bool probed = reports[i].status == PROBE_OK || reports[i].status == PROBE_ERR_NO_REPLY;
        if (reports[i].run == run && probed) {
            reports[i].stamps = stamps;
        }
    }
}

// Reports a measurement of `count` endpoints may write.
uint32_t reports_needed(uint32_t count, const sorvane_measure_options& options) {
    return options.family == SORVANE_RESOLVE_BOTH ? 2 * count : count;
}

int32_t measure(const sorvane_endpoint* endpoints, uint32_t endpoint_count,
                const sorvane_measure_options& options, sorvane_measurement* result) {
    sorvane_target_report* reports = result->reports;
    std::memset(reports, 0,
                sizeof(sorvane_target_report) * reports_needed(endpoint_count, options));
    result->rounds = options.rounds != 0 ? options.rounds : SORVANE_DEFAULT_ROUNDS;
    // Kernel stamps only when asked for and every run got them.
    result->timestamps = options.timestamps == SORVANE_TIMESTAMPS_KERNEL ? SORVANE_TIMESTAMPS_KERNEL
                                                                         : SORVANE_TIMESTAMPS_USER;

    // From here on a target is a report: one per endpoint, or one per family.
    uint32_t count = 0;
    bool cancelled = false;
    std::vector<std::vector<uint32_t>> runs =
        look_up_and_plan(endpoints, endpoint_count, options, reports, &count, &cancelled);
    result->report_count = count;

    uint32_t to_probe = 0;
    double expected_s = 0;
    for (const std::vector<uint32_t>& members : runs) {
        to_probe += static_cast<uint32_t>(members.size());
        expected_s += expected_run_seconds(static_cast<int64_t>(members.size()), result->rounds);
    }
    result->expected_s = expected_s;
    int32_t status = runs.empty() ? PROBE_ERR_NO_TARGETS : PROBE_OK;
    if (cancelled || cancel_requested(options.cancel)) {
        status = PROBE_ERR_CANCELLED;
    } else {
        report_progress(options, 0, static_cast<uint32_t>(runs.size()), 0, to_probe, expected_s);
    }

    run_capture capture;
    capture.reports = reports;
    capture.keep_outcomes = options.on_outcomes != nullptr;
    if (capture.keep_outcomes) {
        capture.outcomes.resize(count);
    }
    std::vector<uint32_t> library_rank; // taken after the first exchange, not during it
    sorvane_figures run_figures = {};   // the only run's own, when there is one
    int64_t start = g_platform.counter_ticks();
    uint32_t probed = 0;
    for (size_t run = 0; run < runs.size() && status == PROBE_OK; ++run) {
        if (cancel_requested(options.cancel)) {
            status = PROBE_ERR_CANCELLED;
            break;
        }
        uint32_t run_size = static_cast<uint32_t>(runs[run].size());
        uint32_t timestamps_used = SORVANE_TIMESTAMPS_USER;
        uint32_t stamps = 0;
        probe_result* made =
            make_run(&runs[run], *result, options, &capture, &timestamps_used, &stamps);
        if (made == nullptr) {
            status = PROBE_ERR_SELECT;
            break;
        }
        ++result->runs;
        if (timestamps_used != SORVANE_TIMESTAMPS_KERNEL) {
            result->timestamps = SORVANE_TIMESTAMPS_USER;
        }
        library_rank.resize(count);
        take_run(*made, static_cast<uint32_t>(run + 1), reports, &library_rank);
        mark_run_stamps(reports, count, static_cast<uint32_t>(run + 1), stamps);
        status = made->status;
        if (status == PROBE_OK && result->figures.expected_replies == 0) {
            result->figures.expected_replies = made->expected_replies;
        }
        run_figures = library_figures_of(*made);
        sorvanefree(made);
        if (capture.out_of_memory) {
            throw std::bad_alloc();
        }
        probed += run_size;
        if (status == PROBE_OK) {
            report_progress(options, static_cast<uint32_t>(run + 1),
                            static_cast<uint32_t>(runs.size()), probed, to_probe, expected_s);
        }
    }
    result->duration_s = result->runs > 0 ? seconds_since(start) : 0.0;

    form_list_figures(result, status, run_figures, &capture);
    library_rank.resize(count);
    rank_reports(reports, count, library_rank);
    if (result->runs != 1 || status != PROBE_OK) {
        merge_list_figures(reports, count, result->figures.expected_replies, &result->figures);
    }
    hand_over_outcomes(options, reports, count, capture);
    return status;
}

} // namespace

extern "C" SORVANE_API int32_t SORVANE_CALL sorvane_measure(const sorvane_endpoint* endpoints,
                                                            uint32_t count,
                                                            const sorvane_measure_options* options,
                                                            sorvane_measurement* result) {
    if (result == nullptr || result->size < sizeof(sorvane_measurement)) {
        return PROBE_ERR_ARGUMENT;
    }
    clear_result(result);
    sorvane_measure_options chosen = {};
    chosen.size = sizeof chosen;
    if (options != nullptr && options->size >= sizeof chosen) {
        std::memcpy(&chosen, options, sizeof chosen); // a later caller's fields beyond are unread
    } else if (options != nullptr) {
        result->status = PROBE_ERR_ARGUMENT;
        return PROBE_ERR_ARGUMENT;
    }
    bool lists_usable = (count == 0 || endpoints != nullptr) &&
                        (count == 0 || result->reports != nullptr) && count <= UINT32_MAX / 2;
    if (!lists_usable || !options_usable(chosen) ||
        result->report_capacity < reports_needed(count, chosen)) {
        result->status = PROBE_ERR_ARGUMENT;
        return PROBE_ERR_ARGUMENT;
    }
    int32_t status = PROBE_OK;
    try {
        status = measure(endpoints, count, chosen, result);
    } catch (...) {
        // Memory ran out part way: nothing of the partial work is reported.
        clear_result(result);
        reset_reports(endpoints, count, result->reports);
        result->report_count = count;
        status = PROBE_ERR_SELECT;
    }
    result->status = status;
    return status;
}
