#include "measure/plan.h"

#include "engine/address_table.h"
#include "measure/host_text.h"
#include "measure/unicast.h"

#include <cstring>
#include <string>
#include <unordered_map>

namespace {

void set_address(sorvane_target_report* report, uint32_t address) {
    report->family = SORVANE_FAMILY_IPV4;
    std::memcpy(report->address, &address, 4);
    std::string text = dotted_text(address);
    std::memcpy(report->address_text, text.c_str(), text.size() + 1);
}

// The zone is kept only where it tells addresses apart: link-local ones.
void set_address6(sorvane_target_report* report, const plat_address& address6) {
    plat_address key = address_key(address6);
    report->family = SORVANE_FAMILY_IPV6;
    std::memcpy(report->address, key.address6, 16);
    report->scope_id = key.scope_id;
    std::string text = ipv6_text(key.address6, key.scope_id);
    std::memcpy(report->address_text, text.c_str(), text.size() + 1);
}

// Which of a looked-up text's families are measured: a literal's own; a
// name's as `family` chooses.
struct chosen_families {
    bool ipv4;
    bool ipv6;
};

chosen_families choose_families(const host_lookup& lookup, uint32_t family) {
    if (lookup.literal) {
        return {lookup.found, lookup.found_ipv6};
    }
    switch (family) {
    case SORVANE_RESOLVE_IPV4:
        return {lookup.found, false};
    case SORVANE_RESOLVE_IPV6:
        return {false, lookup.found_ipv6};
    case SORVANE_RESOLVE_BOTH:
        return {lookup.found, lookup.found_ipv6};
    default:
        return {lookup.found, !lookup.found && lookup.found_ipv6};
    }
}

// A report's address as a key of its family: the family, the address bytes
// and (link-local IPv6) the zone.
std::string address_key_text(const sorvane_target_report& report) {
    std::string key(1, static_cast<char>(report.family));
    key.append(reinterpret_cast<const char*>(report.address),
               report.family == SORVANE_FAMILY_IPV6 ? 16 : 4);
    key.append(reinterpret_cast<const char*>(&report.scope_id), sizeof report.scope_id);
    return key;
}

struct run_planner {
    std::vector<std::vector<uint32_t>> runs_ipv4;
    std::vector<std::vector<uint32_t>> runs_ipv6;
    std::unordered_map<std::string, uint32_t> first_with_endpoint; // address and port -> id
    std::unordered_map<std::string, uint32_t> runs_of_address;     // ports seen so far

    // Marks a report with an address as not unicast, a duplicate, or planned.
    void place(uint32_t index, sorvane_target_report* report,
               const std::vector<uint32_t>& interface_broadcasts) {
        bool ipv6 = report->family == SORVANE_FAMILY_IPV6;
        uint32_t reason = ipv6 ? not_unicast_reason6(report->address)
                               : not_unicast_reason(report_ipv4(*report), interface_broadcasts);
        if (reason != 0) {
            report->status = PROBE_ERR_NOT_UNICAST;
            report->flags = reason;
            return;
        }
        std::string address = address_key_text(*report);
        std::string endpoint = address;
        endpoint.append(reinterpret_cast<const char*>(&report->port), sizeof report->port);
        auto first = first_with_endpoint.emplace(endpoint, report->id);
        if (!first.second) {
            report->status = PROBE_ERR_DUPLICATE;
            report->duplicate_of = first.first->second;
            return;
        }
        report->status = PROBE_ERR_NOT_MEASURED;
        report->run = ++runs_of_address[address];
        std::vector<std::vector<uint32_t>>& runs = ipv6 ? runs_ipv6 : runs_ipv4;
        if (report->run > runs.size()) {
            runs.emplace_back();
        }
        runs[report->run - 1].push_back(index);
    }

    // The IPv4 runs first, then the IPv6 ones, numbered on.
    std::vector<std::vector<uint32_t>> all_runs(sorvane_target_report* reports) {
        auto offset = static_cast<uint32_t>(runs_ipv4.size());
        for (std::vector<uint32_t>& members : runs_ipv6) {
            for (uint32_t index : members) {
                reports[index].run += offset;
            }
            runs_ipv4.push_back(std::move(members));
        }
        return std::move(runs_ipv4);
    }
};

} // namespace

uint32_t report_ipv4(const sorvane_target_report& report) {
    uint32_t address = 0;
    std::memcpy(&address, report.address, 4);
    return address;
}

std::vector<std::vector<uint32_t>> plan_runs(const sorvane_endpoint* endpoints, uint32_t count,
                                             const std::vector<host_lookup>& resolved,
                                             uint32_t family,
                                             const std::vector<uint32_t>& interface_broadcasts,
                                             sorvane_target_report* reports,
                                             uint32_t* report_count) {
    run_planner planner;
    uint32_t next = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const sorvane_endpoint& endpoint = endpoints[i];
        const host_lookup& lookup = resolved[i];
        chosen_families chosen = choose_families(lookup, family);
        bool usable = usable_endpoint(endpoint.host, endpoint.port);
        int targets = usable ? int{chosen.ipv4} + int{chosen.ipv6} : 0;
        for (int t = 0; t < (targets > 0 ? targets : 1); ++t) {
            uint32_t index = next++;
            sorvane_target_report& report = reports[index];
            report.id = endpoint.id;
            report.endpoint_index = i;
            report.port = endpoint.port;
            if (!usable) {
                report.status = PROBE_ERR_BAD_HOST;
                continue;
            }
            if (targets == 0) {
                report.status = lookup.finished ? int32_t{PROBE_ERR_UNRESOLVED}
                                                : int32_t{PROBE_ERR_NOT_MEASURED};
                report.flags = lookup.ipv6_only ? SORVANE_REPORT_IPV6_ONLY : 0;
                continue;
            }
            if (t == 0 && chosen.ipv4) {
                set_address(&report, lookup.address);
            } else {
                set_address6(&report, lookup.address6);
            }
            report.flags = lookup.ipv6_only ? SORVANE_REPORT_IPV6_ONLY : 0;
            planner.place(index, &report, interface_broadcasts);
        }
    }
    *report_count = next;
    return planner.all_runs(reports);
}
