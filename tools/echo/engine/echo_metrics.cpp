/*
 * Builds the Prometheus text from the listeners' counters. It makes one row per listener and a
 * last one for the total, then prints each metric's value for every row.
 */
#include "engine/echo_metrics.h"

namespace echo {

namespace {

// Metric names may not contain a hyphen: received-bytes becomes sorvane_echo_received_bytes_total.
std::string metric_name(const char* counter) {
    std::string name = std::string("sorvane_echo_") + counter + "_total";
    for (char& c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
}

} // namespace

std::string metrics_text(const std::vector<endpoint>& listeners,
                         const std::vector<counters>& per_listener) {
    std::vector<std::string> labels;
    counters total;
    // Stops at the shorter list; with per_listener empty only the total row is left, all zeros.
    for (size_t i = 0; i < listeners.size() && i < per_listener.size(); ++i) {
        labels.push_back("listener=\"" + format_endpoint(listeners[i]) + "\"");
        add(&total, per_listener[i]);
    }
    labels.push_back("listener=\"total\"");
    // labels already holds the total, hence the minus one: rows[r] must match labels[r].
    std::vector<counters> rows(per_listener.begin(),
                               per_listener.begin() + static_cast<long>(labels.size() - 1));
    rows.push_back(total);

    size_t count = 0;
    const counter_field* fields = counter_fields(&count);
    std::string text;
    // The metric is the outer loop because the format wants the lines of one metric together.
    for (size_t f = 0; f < count; ++f) {
        const std::string name = metric_name(fields[f].name);
        text += "# HELP " + name + " sorvane-echo's " + fields[f].name + " counter.\n";
        text += "# TYPE " + name + " counter\n";
        for (size_t r = 0; r < rows.size(); ++r) {
            text +=
                name + "{" + labels[r] + "} " + std::to_string(rows[r].*fields[f].member) + "\n";
        }
    }
    text += "# HELP sorvane_echo_dropped_total Datagrams not echoed, by reason.\n";
    text += "# TYPE sorvane_echo_dropped_total counter\n";
    // The reasons share one metric and differ by label; those at zero are printed too.
    for (size_t reason = 0; reason < drop_reason_count; ++reason) {
        const char* name = drop_reason_name(static_cast<drop_reason>(reason));
        for (size_t r = 0; r < rows.size(); ++r) {
            text += "sorvane_echo_dropped_total{" + labels[r] + ",reason=\"" + name + "\"} " +
                    std::to_string(rows[r].dropped[reason]) + "\n";
        }
    }
    return text;
}

} // namespace echo
