// Which endpoints are measured, and in which run: every endpoint accounted
// for once, and as few runs as keep each run's addresses distinct.
#ifndef SORVANE_MEASURE_PLAN_H
#define SORVANE_MEASURE_PLAN_H

#include "measure/resolve.h"
#include "sorvane.h"

#include <cstdint>
#include <vector>

// Writes reports[i] for endpoints[i]: id, endpoint_index, port, and either
// the status that keeps it from being probed (PROBE_ERR_BAD_HOST,
// _UNRESOLVED, _NOT_UNICAST with its reason flag, _DUPLICATE with the id it
// repeats; _NOT_MEASURED for a name whose look-up a cancel cut short) or
// PROBE_ERR_NOT_MEASURED with the run that will probe it. The k-th distinct
// port given for an address goes to run k. Returns each run's members
// (endpoint indices in list order). Linear in the number of endpoints.
std::vector<std::vector<uint32_t>> plan_runs(const sorvane_endpoint* endpoints, uint32_t count,
                                             const std::vector<host_lookup>& resolved,
                                             const std::vector<uint32_t>& interface_broadcasts,
                                             sorvane_target_report* reports);

// The IPv4 address (network order) held in a report.
uint32_t report_ipv4(const sorvane_target_report& report);

#endif
