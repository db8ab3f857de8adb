// Helpers shared by the benchmark programs: target lists, the nominal length
// of a run, wall time and simple order statistics.
#ifndef SORVANE_BENCH_SUPPORT_H
#define SORVANE_BENCH_SUPPORT_H

#include "platform/platform.h"
#include "sorvane.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// A host-owned target list (each record its own block on the library's heap),
// in the order of `hosts`, ids 1..n.
inline probe_target* make_targets(const std::vector<std::string>& hosts, uint16_t port) {
    probe_target* head = nullptr;
    probe_target** tail = &head;
    uint32_t id = 1;
    for (const std::string& host : hosts) {
        auto* target = static_cast<probe_target*>(g_platform.alloc(sizeof(probe_target)));
        std::memset(target, 0, sizeof(*target));
        target->id = id++;
        std::snprintf(target->host, sizeof(target->host), "%s", host.c_str());
        target->port = port;
        *tail = target;
        tail = &target->next;
    }
    return head;
}

// Releases a list that was never handed to the library.
inline void free_targets(probe_target* target) {
    while (target != nullptr) {
        probe_target* next = target->next;
        g_platform.release(target);
        target = next;
    }
}

// What the pacing alone takes for `usable` targets: 10 ms before the first
// send, (10 x rounds + 5) ms per target on each of two senders, then 1.5 s.
inline double nominal_seconds(int32_t usable, int32_t rounds) {
    int32_t per_sender = (usable + 1) / 2;
    return 0.010 + per_sender * (10.0 * rounds + 5.0) / 1000.0 + 1.5;
}

inline double nominal_sending_seconds(int32_t usable, int32_t rounds) {
    return nominal_seconds(usable, rounds) - 1.5;
}

inline double wall_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

inline double minimum(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

inline double maximum(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

// "4x10" -> 4 targets, 10 rounds.
inline bool parse_shape(const char* text, int32_t* targets, int32_t* rounds) {
    return std::sscanf(text, "%dx%d", targets, rounds) == 2 && *targets > 0 && *rounds > 0;
}

#endif
