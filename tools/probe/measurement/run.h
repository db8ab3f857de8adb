// One library run as sorvane-probe sees it: a copy of the library's result,
// taken before sorvanefree(), and the run's expected duration.
#pragma once

#include "domain/target.h"

#include <sorvane.h>

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

struct target_report {
    int rank = 0; // 1 for the best, in the library's order
    uint32_t id = 0;
    std::string host;
    uint16_t port = 0;
    uint32_t address = 0; // IPv4 in network order; 0xFFFFFFFF when unresolved or IPv6
    // The address as every output shows it (dotted IPv4, IPv6 as RFC 5952
    // writes it, with its %zone); empty when there is none.
    std::string address_text;
    int32_t status = 0;
    int32_t replies = 0;
    double mean_ms = 0, rms_ms = 0, stddev_ms = 0, loss_percent = 0, score = 0;
};

struct run_report {
    int rounds = 0;
    int32_t status = 0;
    int32_t expected_replies = 0;
    double mean_ms = 0, rms_ms = 0, stddev_ms = 0, loss_percent = 0, score = 0;
    std::vector<target_report> targets; // ranked, best first
    int answered() const;               // targets with status 0 after a completed run
};

run_report snapshot(const probe_result& result, int rounds);

} // namespace probe
