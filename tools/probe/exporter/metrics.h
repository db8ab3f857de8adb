// The exporter's answers in the Prometheus text exposition format (0.0.4):
// one measurement for GET /probe, the exporter's own counters for GET
// /metrics. Every family has HELP and TYPE lines; values are in base units.
#pragma once

#include "exporter/rtt_buckets.h"
#include "measurement/measure.h"

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

constexpr const char* exposition_content_type = "text/plain; version=0.0.4; charset=utf-8";

// `labels` are the targets' texts as the request gave them, by id - 1.
// Targets that were not measured have no figures, only their status. Each
// probed target also gets the distribution of its probes' outcomes: the
// histogram (with `rtt_buckets`, the defaults when empty), quantiles,
// jitter, unique replies, copies and the loss counted over unique replies.
std::string probe_metrics_text(const measurement& result, const std::vector<std::string>& labels,
                               const std::vector<double>& rtt_buckets = {});

// Why the HTTP server refused a connection or a request head before any
// handler saw it; the names are the metric's reason labels, in this order.
enum class connection_refusal {
    connections,        // 503: the connection limit was reached
    source_connections, // 429: the limit of one client address was reached
    malformed_head,     // 400: the head's framing was refused
    slow_head,          // 408
    long_request_line,  // 414
    large_header,       // 431
};
constexpr size_t connection_refusals = 6;
constexpr const char* connection_refusal_names[connection_refusals] = {
    "connections", "source_connections", "malformed_head",
    "slow_head",   "long_request_line",  "large_header"};

struct exporter_counters {
    uint64_t runs = 0;        // measurements made for /probe
    uint64_t failed_runs = 0; // of those, the ones whose run status was not 0
    uint64_t refused_bad_request = 0;
    uint64_t refused_queue_full = 0;
    uint64_t refused_timeout = 0;       // the turn would have come too late for the scrape
    uint64_t refused_forbidden = 0;     // from a web page, or a target outside --allow-target
    uint64_t refused_body = 0;          // a request that announced a body (413)
    uint64_t refused_source_busy = 0;   // its client address had its share waiting already
    uint64_t refused_look_ups_busy = 0; // every look-up thread was busy
    uint64_t left_before_run = 0; // the client closed its connection while waiting or looked up
    uint64_t refused_connections[connection_refusals] = {};
    uint64_t shared_requests = 0; // requests answered from the runs, summed over runs
    int waiting = 0;              // requests waiting for their turn now
    int connections_open = 0;     // HTTP connections open now, idle ones too
    bool running = false;         // a measurement is being made now
};

std::string exporter_metrics_text(const exporter_counters& counters, const std::string& version);

// A label value with backslash, double quote and line feed escaped.
std::string escaped_label_value(const std::string& value);

} // namespace probe
