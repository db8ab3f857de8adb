#include "measure/plan.h"

#include "measure/host_text.h"
#include "measure/unicast.h"

#include <cstring>
#include <unordered_map>

namespace {

void set_address(sorvane_target_report* report, uint32_t address) {
    report->family = SORVANE_FAMILY_IPV4;
    std::memcpy(report->address, &address, 4);
    std::string text = dotted_text(address);
    std::memcpy(report->address_text, text.c_str(), text.size() + 1);
}

} // namespace

uint32_t report_ipv4(const sorvane_target_report& report) {
    uint32_t address = 0;
    std::memcpy(&address, report.address, 4);
    return address;
}

std::vector<std::vector<uint32_t>> plan_runs(const sorvane_endpoint* endpoints, uint32_t count,
                                             const std::vector<host_lookup>& resolved,
                                             const std::vector<uint32_t>& interface_broadcasts,
                                             sorvane_target_report* reports) {
    std::vector<std::vector<uint32_t>> runs;
    std::unordered_map<uint64_t, uint32_t> first_with_endpoint; // address and port -> id
    std::unordered_map<uint32_t, uint32_t> runs_of_address;     // ports seen so far
    for (uint32_t i = 0; i < count; ++i) {
        const sorvane_endpoint& endpoint = endpoints[i];
        sorvane_target_report& report = reports[i];
        report.id = endpoint.id;
        report.endpoint_index = i;
        report.port = endpoint.port;
        const host_lookup& lookup = resolved[i];
        if (!usable_endpoint(endpoint.host, endpoint.port)) {
            report.status = PROBE_ERR_BAD_HOST;
            continue;
        }
        if (!lookup.found) {
            report.status =
                lookup.finished ? int32_t{PROBE_ERR_UNRESOLVED} : int32_t{PROBE_ERR_NOT_MEASURED};
            report.flags = lookup.ipv6_only ? SORVANE_REPORT_IPV6_ONLY : 0;
            continue;
        }
        set_address(&report, lookup.address);
        uint32_t reason = not_unicast_reason(lookup.address, interface_broadcasts);
        if (reason != 0) {
            report.status = PROBE_ERR_NOT_UNICAST;
            report.flags = reason;
            continue;
        }
        uint64_t key = (static_cast<uint64_t>(lookup.address) << 16) | endpoint.port;
        auto first = first_with_endpoint.emplace(key, endpoint.id);
        if (!first.second) {
            report.status = PROBE_ERR_DUPLICATE;
            report.duplicate_of = first.first->second;
            continue;
        }
        report.status = PROBE_ERR_NOT_MEASURED;
        report.run = ++runs_of_address[lookup.address];
        if (report.run > runs.size()) {
            runs.emplace_back();
        }
        runs[report.run - 1].push_back(i);
    }
    return runs;
}
