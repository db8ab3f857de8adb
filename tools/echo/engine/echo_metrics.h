// The counters for Prometheus (--metrics ADDR:PORT, off by default): the
// text format of each listener's counters and the totals. The endpoint that
// serves it is the network layer's (net/echo_metrics_server.h).
#pragma once

#include "domain/echo_address.h"
#include "engine/echo_counters.h"
#include "net/echo_metrics_server.h"

#include <string>
#include <vector>

namespace echo {

// The Prometheus text for each listener's counters and the totals.
std::string metrics_text(const std::vector<endpoint>& listeners,
                         const std::vector<counters>& per_listener);

} // namespace echo
