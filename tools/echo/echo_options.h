// The command line of sorvane-echo.
#pragma once

#include "echo_policy.h"

#include <cstdint>
#include <string>
#include <vector>

namespace echo {

constexpr uint16_t default_port = 7;
constexpr double default_rate_pps = 2000;
constexpr size_t default_rate_sources = 4096;

// One --listen: where, and the impairments given after the address.
// Impairments not named there come from the global options.
struct listen_spec {
    endpoint local;
    bool has_delay = false, has_jitter = false, has_loss = false, has_duplicate = false;
    impairment imp;
};

// "ADDR[:PORT][,delay=MS][,jitter=MS][,loss=PERCENT][,duplicate=PERCENT]".
bool parse_listen(const std::string& text, listen_spec* wanted, std::string* error);

struct config {
    std::vector<listen_spec> listeners; // impairments resolved
    std::vector<cidr> allow;
    double rate_pps = default_rate_pps;
    double rate_burst = 0; // resolved: never below 1
    size_t rate_sources = default_rate_sources;
    double stats_interval_s = 0;
    uint64_t seed = 0;
    bool seed_given = false;
};

// Parses args (without the program name). Returns -1 to go on with the
// filled config, otherwise the exit status (0 after --help); messages go to
// stdout or stderr.
int parse_options(const std::vector<std::string>& args, config* out);

} // namespace echo
