// The three outputs of sorvane-probe: an aligned table, one JSON object and
// CSV. Field names and columns are documented in README.md.
#pragma once

#include "probe_options.h"
#include "probe_run.h"

#include <cstdint>
#include <string>

namespace probe {

// "PROBE_ERR_NO_REPLY" and so on; "unknown" for a value the library never
// gives.
const char* status_name(int32_t status);
// A few words on a run status.
const char* run_status_text(int32_t status);
// A few words on a target status; a target still at 0 after a failed run
// was usable but never measured.
const char* target_status_text(int32_t status, int32_t run_status);

// Dotted-decimal text of a network-order address; empty for 0xFFFFFFFF.
std::string address_text(uint32_t address);

std::string format_table(const run_report& report);
std::string format_json(const run_report& report);
std::string format_csv(const run_report& report);
std::string format_report(const run_report& report, output_format format);

} // namespace probe
