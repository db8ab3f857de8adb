// One sorvane_measure() call as a host makes it: endpoints written as text,
// options with the callbacks recording what they were shown, and the
// caller-owned result and reports.
#ifndef SORVANE_TESTS_MEASURE_CALL_H
#define SORVANE_TESTS_MEASURE_CALL_H

#include "sorvane.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct progress_call {
    uint32_t runs_done, runs, targets_done, targets;
    double expected_seconds;
};

struct report_outcomes_call {
    sorvane_target_report report;
    std::vector<probe_outcome> outcomes;
    bool null_array;
};

class measure_call {
  public:
    measure_call() {
        options.size = sizeof options;
        options.on_progress = on_progress;
        options.on_outcomes = on_outcomes;
        options.context = this;
    }
    measure_call(const measure_call&) = delete;
    measure_call& operator=(const measure_call&) = delete;

    measure_call& add(const std::string& host, uint16_t port, uint32_t id) {
        hosts.push_back(host);
        sorvane_endpoint endpoint = {};
        endpoint.host = hosts.back().c_str();
        endpoint.port = port;
        endpoint.id = id;
        endpoints.push_back(endpoint);
        return *this;
    }
    // An endpoint whose host is NULL.
    measure_call& add_null_host(uint16_t port, uint32_t id) {
        sorvane_endpoint endpoint = {};
        endpoint.port = port;
        endpoint.id = id;
        endpoints.push_back(endpoint);
        return *this;
    }

    int32_t run(int32_t rounds) {
        options.rounds = rounds;
        reports.assign(endpoints.size() + 1, sorvane_target_report());
        result = sorvane_measurement();
        result.size = sizeof result;
        result.report_capacity = static_cast<uint32_t>(reports.size());
        result.reports = reports.data();
        progress.clear();
        outcome_calls.clear();
        status = sorvane_measure(endpoints.empty() ? nullptr : endpoints.data(),
                                 static_cast<uint32_t>(endpoints.size()), &options, &result);
        reports.resize(result.report_count);
        return status;
    }

    const sorvane_target_report* of(uint32_t id) const {
        for (const sorvane_target_report& report : reports) {
            if (report.id == id) {
                return &report;
            }
        }
        return nullptr;
    }
    const report_outcomes_call* outcomes_of(uint32_t id) const {
        for (const report_outcomes_call& call : outcome_calls) {
            if (call.report.id == id) {
                return &call;
            }
        }
        return nullptr;
    }

    std::deque<std::string> hosts; // stable addresses for the endpoints' texts
    std::vector<sorvane_endpoint> endpoints;
    sorvane_measure_options options = {};
    sorvane_measurement result = {};
    std::vector<sorvane_target_report> reports;
    std::vector<progress_call> progress;
    std::vector<report_outcomes_call> outcome_calls;
    int32_t status = -1;

  private:
    static void SORVANE_CALL on_progress(void* context, uint32_t runs_done, uint32_t runs,
                                         uint32_t targets_done, uint32_t targets,
                                         double expected_seconds) {
        static_cast<measure_call*>(context)->progress.push_back(
            {runs_done, runs, targets_done, targets, expected_seconds});
    }
    static void SORVANE_CALL on_outcomes(void* context, const sorvane_target_report* report,
                                         const probe_outcome* outcomes, uint32_t count) {
        report_outcomes_call call;
        call.report = *report;
        call.null_array = outcomes == nullptr;
        if (outcomes != nullptr) {
            call.outcomes.assign(outcomes, outcomes + count);
        }
        static_cast<measure_call*>(context)->outcome_calls.push_back(call);
    }
};

#endif
