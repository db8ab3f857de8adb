// A GET /probe request of the exporter, from its query parameters and the
// scrape timeout Prometheus sends. Plain text in, targets or a one-line
// reason out; no I/O, so that it can be tested and fuzzed alone.
#pragma once

#include "domain/target.h"

#include <string>
#include <utility>
#include <vector>

namespace probe {

// More targets than this in one request is refused; what a request may cost
// in time is bounded apart (--max-run-seconds).
constexpr size_t max_request_targets = 2000;

constexpr const char* scrape_timeout_header = "X-Prometheus-Scrape-Timeout-Seconds";

struct probe_request {
    std::vector<listed_target> targets; // ids 1, 2, 3 ... in the order given
    std::vector<std::string> labels;    // each target's text as given, by position
    int rounds = default_rounds;
    // family=4 or family=6; both is refused, since a name's two targets
    // would share one target label.
    family_choice family = family_choice::by_default;
    double scrape_timeout_s = 0; // 0 when the header was absent
};

// The query of a request target (after '?') as name and value pairs in
// order: split on '&' first, then each side of the first '=' percent-decoded
// ('+' is a space), so that an encoded '&' or '=' stays inside its value.
// Refuses a malformed escape.
bool parse_query(const std::string& query, std::vector<std::pair<std::string, std::string>>* params,
                 std::string* error);

// `params` in the order they came; `timeout_header` empty when absent.
// Accepts only "target" (repeated), "rounds" and "family".
bool parse_probe_request(const std::vector<std::pair<std::string, std::string>>& params,
                         const std::string& timeout_header, int rounds_by_default,
                         probe_request* out, std::string* error);

} // namespace probe
