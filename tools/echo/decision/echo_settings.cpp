/*
 * Builds the settings a responder starts from, turning on the loop defences that a plain config
 * leaves at 0.
 */
#include "decision/echo_settings.h"

#include <algorithm>

namespace echo {

double default_burst(double rate) {
    // 2000 per second gives 200; 5 per second would give 0.5, less than one whole datagram, and is
    // raised to 1.
    return std::max(1.0, rate / 10);
}

config default_config() {
    config c;
    c.budget.source_datagrams_per_s = default_source_rate;
    c.budget.source_datagram_burst = default_burst(default_source_rate);
    c.budget.source_bytes_per_s = default_source_bytes;
    c.budget.total_datagrams_per_s = default_total_rate;
    c.budget.total_bytes_per_s = default_total_bytes;
    c.budget.max_sources = default_max_sources;
    c.budget.largest_datagram_bytes = wire_bytes(default_max_size);
    c.loop_memory_s = default_loop_memory_s;
    c.exchange_limit_s = default_exchange_limit_s;
    c.foreign_limit = default_foreign_limit;
    c.stamp_drift_s = default_stamp_drift_s;
    return c;
}

} // namespace echo
