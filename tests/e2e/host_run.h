// What a host does around one call of sorvane(): builds its target list, one
// heap block per record, calls the export with callbacks that record what
// they see, and releases the result with sorvanefree().
#ifndef SORVANE_TESTS_E2E_HOST_RUN_H
#define SORVANE_TESTS_E2E_HOST_RUN_H

#include "platform/platform.h"
#include "sorvane.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct host_target {
    std::string host;
    uint16_t port;
};

// How much longer than a responder's delay a measured round trip may be.
// Natively a fraction of a millisecond. Under Wine every wait and receive
// goes through the wineserver, so a moment of load on a shared machine adds
// tens, now and then a couple of hundred, milliseconds to an echo: enough
// slack for that, still far below what a wrong unit or a credited stranger's
// stamp would show.
#if defined(_WIN32)
const double RTT_SLACK_MS = 250.0;
#else
const double RTT_SLACK_MS = 40.0;
#endif

// Values a host might leave in the fields the library owns; every run must
// overwrite them.
const int32_t STALE_STATUS = -77;
const uint32_t STALE_ADDRESS = 0x01020304u;

// The targets in the given order with ids 1, 2, ...; each record its own
// block from the heap the library frees.
inline probe_target* build_targets(const std::vector<host_target>& wanted) {
    probe_target* head = nullptr;
    for (size_t i = wanted.size(); i-- > 0;) {
        auto* target = static_cast<probe_target*>(g_platform.alloc(sizeof(probe_target)));
        if (target == nullptr) {
            return head; // the test fails on the missing targets
        }
        std::memset(target, 0, sizeof(*target));
        target->id = static_cast<uint32_t>(i + 1);
        target->status = STALE_STATUS;
        target->address = STALE_ADDRESS;
        size_t length = wanted[i].host.size() < SORVANE_HOST_SIZE ? wanted[i].host.size()
                                                                  : SORVANE_HOST_SIZE - 1;
        std::memcpy(target->host, wanted[i].host.data(), length);
        target->port = wanted[i].port;
        target->next = head;
        head = target;
    }
    return head;
}

// One call of sorvane() and what its callbacks saw. Only one run exists at a
// time in a process, so the callbacks find it through a global.
class host_run {
  public:
    host_run(const std::vector<host_target>& targets, int32_t rounds, bool with_callbacks = true) {
        probe_target* list = build_targets(targets);
        current() = this;
        auto start = std::chrono::steady_clock::now();
        result = sorvane(list, rounds, with_callbacks ? on_target : nullptr,
                         with_callbacks ? on_summary : nullptr);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        current() = nullptr;
    }
    ~host_run() {
        sorvanefree(result);
    }
    host_run(const host_run&) = delete;
    host_run& operator=(const host_run&) = delete;

    // The results list as returned: ranked.
    std::vector<target_result*> ranked() const {
        std::vector<target_result*> nodes;
        for (target_result* node = result ? result->results : nullptr; node; node = node->next) {
            nodes.push_back(node);
        }
        return nodes;
    }
    std::vector<uint32_t> ranked_ids() const {
        std::vector<uint32_t> ids;
        for (const target_result* node : ranked()) {
            ids.push_back(node->target->id);
        }
        return ids;
    }
    // The host's own list through result->targets.
    std::vector<probe_target*> targets() const {
        std::vector<probe_target*> list;
        for (probe_target* target = result ? result->targets : nullptr; target;
             target = target->next) {
            list.push_back(target);
        }
        return list;
    }
    // The result of the target with this id; null if there is none.
    target_result* of(uint32_t id) const {
        for (target_result* node : ranked()) {
            if (node->target->id == id) {
                return node;
            }
        }
        return nullptr;
    }

    probe_result* result = nullptr;
    double seconds = 0.0;
    // Every on_target argument in call order.
    std::vector<target_result*> reported;
    int summaries = 0;
    probe_result* summary_argument = nullptr;
    // How many on_target calls preceded the (first) summary.
    size_t reported_before_summary = 0;

  private:
    static host_run*& current() {
        static host_run* run = nullptr;
        return run;
    }
    static void SORVANE_CALL on_target(target_result* node) {
        current()->reported.push_back(node);
    }
    static void SORVANE_CALL on_summary(probe_result* run) {
        host_run* self = current();
        if (self->summaries++ == 0) {
            self->summary_argument = run;
            self->reported_before_summary = self->reported.size();
        }
    }
};

// Lower bound of a run's duration with `usable` targets that pass target
// preparation: the senders' start delay and pauses, then the 1.5 s linger,
// which counts from the collector's last look at a running sender, up to one
// 10 ms wait before the later sender ended.
inline double minimum_run_seconds(int usable, int32_t rounds) {
    int per_sender = (usable + 1) / 2;
    return (10.0 + per_sender * (10.0 * rounds + 5.0) - 10.0) / 1000.0 + 1.5;
}

#endif
