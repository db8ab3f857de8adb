// sorvane-probe --serve: the Prometheus exporter. GET /probe measures the
// targets of the request and answers in the text exposition format; GET
// /metrics gives the exporter's own counters. Requests that wait at the same
// time share runs. Runs until Ctrl-C or SIGTERM.
#pragma once

#include "domain/options.h"

namespace probe {

// Requests to /probe admitted at once (waiting for a run, in one, or having
// their names looked up); one more is refused with 503. One client address
// is sure of an eighth of them and may borrow more while a quarter stays
// free for the others (admissible(), probe_serve_http.h), so a Prometheus
// may have 1,152 waiting: a request waits no longer than its scrape
// timeout, so a job of N one-target scrapes every I s with a T s timeout
// has about N x T / I under way at most (667 for 1,000 at 15 s, and for
// 2,000 at 30 s, with 10 s timeouts). One more from it is refused with 429.
constexpr int max_waiting_requests = 1536;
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
