// The three outputs of sorvane-probe: an aligned table, one JSON object and
// CSV. Field names and columns are documented in README.md. Figures a target
// does not have (it was not measured, or nothing came back) are "-" in the
// table, null in JSON and empty in CSV; so are the run's when no one answered.
#pragma once

#include "domain/options.h"
#include "measurement/measure.h"
#include "measurement/resolve.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace probe {

// "PROBE_ERR_NO_REPLY" and so on; "unknown" for a value the library never
// gives.
const char* status_name(int32_t status);
// A few words on a run status.
const char* run_status_text(int32_t status);
// "HOST:PORT", or "[ADDR]:PORT" for an IPv6 address: how every output joins
// a host and its port.
std::string endpoint_text(const std::string& host, uint16_t port);
// Names a row across measurements: its target's id and its family, since
// with family_choice::both one target has a row for each.
uint32_t row_key(const target_report& report);
// A few words on a target's outcome: "answered", "unresolved (IPv6 only)",
// "duplicate of HOST:PORT" given the original as the user wrote it ...
std::string target_status_text(const measured_target& target, const std::string& original);

// What the table shows besides the library's figures. By default p90 and
// jitter, and "(DUP!)" beside the replies of a target that sent copies, with
// a line under the table for each such target.
struct table_view {
    bool all_figures = false;  // every derived figure
    bool distribution = false; // each target's round trips as a strip on a shared axis
    // --watch: each row's library mean in the latest measurements, by
    // row_key, oldest first; drawn as a strip when given.
    const std::map<uint32_t, std::vector<optional_ms>>* recent_means = nullptr;
    // The terminal's width: when the default table is wider, it takes the
    // widest compact form that fits (the target as HOST:PORT, the status in
    // words, fewer figures), and the lines under it are broken between
    // words. 0: the full table, as on a pipe.
    int columns = 0;
};

std::string format_table(const measurement& result, const table_view& view = table_view());
std::string format_json(const measurement& result);
std::string format_csv(const measurement& result);
std::string format_report(const measurement& result, output_format format,
                          const table_view& view = table_view());

} // namespace probe
