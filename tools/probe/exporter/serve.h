// sorvane-probe --serve: the Prometheus exporter. GET /probe measures the
// targets of the request and answers in the text exposition format; GET
// /metrics gives the exporter's own counters. Requests that wait at the same
// time share runs. Runs until Ctrl-C or SIGTERM.
#pragma once

#include "domain/options.h"

namespace probe {

// Requests to /probe admitted at once (waiting for a run, in one, or having
// their names looked up); one more is refused with 503. Room for a fleet of
// a thousand one-target scrapes at once and more.
constexpr int max_waiting_requests = 1536;
// Of those, from one client address at once (an eighth: room for a
// Prometheus whose thousand one-target scrapes overlap by a hundred or so);
// one more is refused with 429.
constexpr int max_waiting_requests_per_source = max_waiting_requests / 8;
// Without a scrape timeout header a request waits at most this long for its
// turn.
constexpr double default_wait_seconds = 60;
// However long the scrape timeout, a request waits at most this long.
constexpr double max_wait_seconds = 120;
// Taken off the scrape timeout, for the answer to reach Prometheus in time.
constexpr double scrape_timeout_margin_seconds = 0.5;
// After SIGTERM or Ctrl-C, open connections get this long to take their
// answers before the process ends, a run under way or not.
constexpr double stop_grace_seconds = 0.6;

// Returns the exit status: 0 after a stop, EXIT_RUN_FAILED when the address
// cannot be listened on (or, in a build without the HTTP server,
// EXIT_BAD_INPUT).
int serve(const options& opts);

} // namespace probe
