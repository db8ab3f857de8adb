// sorvane-probe --serve: the Prometheus exporter. GET /probe measures the
// targets of the request and answers in the text exposition format; GET
// /metrics gives the exporter's own counters. Runs until Ctrl-C or SIGTERM.
#pragma once

#include "probe_options.h"

namespace probe {

// Requests that may wait while a measurement is made; one more is refused
// with 503.
constexpr int max_waiting_requests = 8;
// Without a scrape timeout header a request waits at most this long for its
// turn.
constexpr double default_wait_seconds = 60;
// However long the scrape timeout, a request waits at most this long.
constexpr double max_wait_seconds = 3600;
// Taken off the scrape timeout, for the answer to reach Prometheus in time.
constexpr double scrape_timeout_margin_seconds = 0.5;

// Returns the exit status: 0 after a clean stop, EXIT_RUN_FAILED when the
// address cannot be listened on (or, in a build without the HTTP server,
// EXIT_BAD_INPUT).
int serve(const options& opts);

} // namespace probe
