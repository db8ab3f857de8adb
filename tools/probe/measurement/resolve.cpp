/*
 * Turns host texts into addresses, one result for each host and in the same order. resolve_hosts
 * settles IPv6 literals on the spot, hands the distinct remaining texts either to
 * resolve_from_hosts_text or to the library's look_up_hosts, and copies each answer back to every
 * position that asked for it. The text functions at the end go the other way, from an address to
 * what is printed. In both directions address_none stands for having no IPv4 address.
 */
#include "measurement/resolve.h"

#include "domain/ipv6_text.h"

#include "measure/hosts_file.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unordered_map>

namespace probe {

namespace {

std::string lower_case(std::string text) {
    for (char& c : text) {
        // tolower accepts only unsigned char values and EOF, so a char that may be negative is
        // converted first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A file that cannot be opened gives the same empty text as an empty file; the caller cannot tell
// the two apart.
std::string read_whole_file(const char* path) {
    std::string text;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return text;
    }
    char buffer[4096];
    for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, count);
    }
    std::fclose(file);
    return text;
}

} // namespace

std::vector<host_address> resolve_from_hosts_text(const std::vector<std::string>& hosts,
                                                  const std::string& hosts_text,
                                                  look_up_family family) {
    // The library's reading of a hosts file, so that both measure one name alike.
    hosts_table names = parse_hosts_text(hosts_text);
    std::vector<host_address> addresses;
    addresses.reserve(hosts.size());
    for (const std::string& host : hosts) {
        // The host is lowered for the search, so it matches only keys held in lower case.
        auto found = names.find(lower_case(host));
        host_address result;
        bool has_ipv4 = found != names.end() && found->second.found;
        bool has_ipv6 = found != names.end() && !found->second.ipv6_text.empty();
        // A name with both families gives its IPv4 address unless IPv6 alone was asked for.
        if (family != look_up_family::ipv6 && has_ipv4) {
            result.address = found->second.address;
        } else if (family != look_up_family::ipv4 && has_ipv6) {
            result.has_ipv6 =
                parse_ipv6_text(found->second.ipv6_text, &result.address6, &result.zone);
        } else if (family != look_up_family::ipv6) {
            result.address = parse_ipv4_text(host);
            // Only an IPv4 look-up can set ipv6_only: for the default family a name with an IPv6
            // entry has already taken the branch above.
            result.ipv6_only = result.address == address_none && has_ipv6;
        }
        addresses.push_back(result);
    }
    return addresses;
}

std::vector<host_address> resolve_hosts(const std::vector<std::string>& hosts,
                                        look_up_family family) {
    // A name given many times is looked up once: a name that does not
    // resolve can take seconds each time.
    std::vector<std::string> distinct;
    std::unordered_map<std::string, size_t> index_of;
    std::vector<size_t> slot(hosts.size());
    std::vector<host_address> addresses(hosts.size());
    // An IPv6 literal needs no look-up (and a scoped one would go to the
    // name servers, which cannot read it).
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (parse_ipv6_text(hosts[i], &addresses[i].address6, &addresses[i].zone)) {
            addresses[i].has_ipv6 = true;
            // SIZE_MAX marks a host that is already settled, so the copying loop leaves it alone.
            slot[i] = SIZE_MAX;
            continue;
        }
        // emplace keeps an existing entry, so a repeat gets the index of its first occurrence:
        // hosts a, b, a give distinct a, b and slots 0, 1, 0.
        auto inserted = index_of.emplace(hosts[i], distinct.size());
        if (inserted.second) {
            distinct.push_back(hosts[i]);
        }
        slot[i] = inserted.first->second;
    }
    const char* hosts_file = std::getenv(hosts_file_variable);
    // An empty variable counts as unset. Either source must return one entry per distinct text in
    // order, since the slots index into it.
    std::vector<host_address> found =
        hosts_file != nullptr && *hosts_file != '\0'
            ? resolve_from_hosts_text(distinct, read_whole_file(hosts_file), family)
            : look_up_hosts(distinct, family);
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (slot[i] != SIZE_MAX) {
            addresses[i] = found[slot[i]];
        }
    }
    return addresses;
}

look_up_family look_up_family_of(family_choice family) {
    switch (family) {
    case family_choice::ipv4:
        return look_up_family::ipv4;
    case family_choice::ipv6:
        return look_up_family::ipv6;
    case family_choice::both:
    case family_choice::by_default:
        break;
    }
    return look_up_family::by_default;
}

std::string host_address_text(const host_address& address) {
    if (address.address != address_none) {
        return address_text(address.address);
    }
    if (!address.has_ipv6) {
        return std::string();
    }
    return ipv6_text(address.address6) + (address.zone.empty() ? "" : "%" + address.zone);
}

std::string address_text(uint32_t address) {
    if (address == address_none) {
        return std::string();
    }
    unsigned char bytes[4];
    // The address is in network order, so its bytes in memory are already in the order they are
    // written, whatever the machine's own byte order.
    std::memcpy(bytes, &address, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

} // namespace probe
