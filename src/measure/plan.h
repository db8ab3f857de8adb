// Which endpoints are measured, and in which run: every endpoint accounted
// for once, and as few runs as keep each run's addresses distinct.
#ifndef SORVANE_MEASURE_PLAN_H
#define SORVANE_MEASURE_PLAN_H

#include "measure/resolve.h"
#include "sorvane.h"

#include <cstdint>
#include <vector>

// Writes one report per target, in list order: one per endpoint, or two for
// a name with both families under SORVANE_RESOLVE_BOTH (IPv4 first). A
// literal is measured in its own family; a name in the family `family`
// (SORVANE_RESOLVE_*) chooses, the default being its IPv4 address when it
// has one, else its IPv6 one. Each report gets id, endpoint_index, port, and
// either the status that keeps it from being probed (PROBE_ERR_BAD_HOST,
// _UNRESOLVED, _NOT_UNICAST with its reason flag, _DUPLICATE with the id it
// repeats; _NOT_MEASURED for a name whose look-up a cancel cut short) or
// PROBE_ERR_NOT_MEASURED with the run that will probe it. A run holds one
// family: the k-th distinct port given for an IPv4 address goes to IPv4 run
// k, that for an IPv6 address to IPv6 run k, and the IPv6 runs follow the
// IPv4 ones. Returns each run's members (report indices in list order) and
// the number of reports in *report_count. Linear in the number of
// endpoints.
std::vector<std::vector<uint32_t>> plan_runs(const sorvane_endpoint* endpoints, uint32_t count,
                                             const std::vector<host_lookup>& resolved,
                                             uint32_t family,
                                             const std::vector<uint32_t>& interface_broadcasts,
                                             sorvane_target_report* reports,
                                             uint32_t* report_count);

// The IPv4 address (network order) held in a report.
uint32_t report_ipv4(const sorvane_target_report& report);

#endif
