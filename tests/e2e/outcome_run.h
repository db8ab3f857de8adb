// One call of sorvane_outcomes() as a host makes it: the outcome callback
// copies each target's array (it is valid only during the call), the other
// callbacks record the order of the calls.
#ifndef SORVANE_TESTS_E2E_OUTCOME_RUN_H
#define SORVANE_TESTS_E2E_OUTCOME_RUN_H

#include "host_run.h"

#include <vector>

struct target_outcomes {
    const probe_target* target;
    uint32_t id;
    std::vector<probe_outcome> outcomes;
    bool null_array; // the library passed NULL for the array
};

// The three static callbacks fill this while the library runs. calls and contexts grow together,
// one entry per outcome call, so a test can check that each call got the pointer the host passed
// in.
struct outcome_log {
    std::vector<target_outcomes> calls;
    std::vector<void*> contexts;
    std::vector<uint32_t> on_target_ids; // on_target calls, by id
    // Set at the first on_target call. With four outcome calls recorded and then six on_target
    // calls it is 4; it stays 0 if on_target never runs.
    size_t outcome_calls_before_first_target = 0;
    int summaries = 0;
    bool throw_from_outcomes = false; // every outcome callback throws after recording
};

struct outcome_options {
    bool with_outcomes = true;
    bool throwing = false; // the outcome callback throws after recording
};

class outcome_run {
  public:
    outcome_run(const std::vector<host_target>& targets, int32_t rounds,
                outcome_options options = {}) {
        log.throw_from_outcomes = options.throwing;
        // on_target and on_summary get no context argument, so they find the log through this
        // static pointer. It has to be set before the library is called, and only one run can be
        // in progress at a time.
        current() = &log;
        result = sorvane_outcomes(build_targets(targets), rounds, on_target, on_summary,
                                  options.with_outcomes ? on_outcomes : nullptr, &log);
        current() = nullptr;
    }
    ~outcome_run() {
        sorvanefree(result);
    }
    // A copy would free the same result a second time.
    outcome_run(const outcome_run&) = delete;
    outcome_run& operator=(const outcome_run&) = delete;

    // Null when the target got no outcome call, as for one that does not resolve, so test for that
    // before dereferencing.
    const target_outcomes* of(uint32_t id) const {
        for (const target_outcomes& call : log.calls) {
            if (call.id == id) {
                return &call;
            }
        }
        return nullptr;
    }
    const target_result* result_of(uint32_t id) const {
        for (target_result* node = result ? result->results : nullptr; node; node = node->next) {
            if (node->target->id == id) {
                return node;
            }
        }
        return nullptr;
    }
    std::vector<uint32_t> called_ids() const {
        std::vector<uint32_t> ids;
        for (const target_outcomes& call : log.calls) {
            ids.push_back(call.id);
        }
        return ids;
    }

    probe_result* result = nullptr;
    outcome_log log;

  private:
    // A function-local static gives all includers one shared pointer without a definition in a
    // .cpp file.
    static outcome_log*& current() {
        static outcome_log* log = nullptr;
        return log;
    }
    static void SORVANE_CALL on_outcomes(void* context, const probe_target* target,
                                         const probe_outcome* outcomes, uint32_t count) {
        auto* self = static_cast<outcome_log*>(context);
        self->contexts.push_back(context);
        // The id and the array are copied, while target stays a pointer. A null array with count 0
        // gives an empty vector, and null_array keeps that apart from an empty array.
        self->calls.push_back({target, target->id,
                               std::vector<probe_outcome>(outcomes, outcomes + count),
                               outcomes == nullptr});
        // Throwing comes after recording, so a call that throws still shows up in calls.
        if (self->throw_from_outcomes) {
            throw 17;
        }
    }
    static void SORVANE_CALL on_target(target_result* node) {
        outcome_log* self = current();
        // Tested before the push below, since the list is empty only on the first call.
        if (self->on_target_ids.empty()) {
            self->outcome_calls_before_first_target = self->calls.size();
        }
        self->on_target_ids.push_back(node->target->id);
    }
    static void SORVANE_CALL on_summary(probe_result*) {
        ++current()->summaries;
    }
};

#endif
