#include "probe_resolve.h"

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
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A file that cannot be opened gives empty text, the same as an empty file; the caller then
// resolves dotted-decimal hosts only.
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
                                                  const std::string& hosts_text) {
    // The library's reading of a hosts file, so that both measure one name alike.
    std::unordered_map<std::string, host_address> names;
    for (const auto& [name, entry] : parse_hosts_text(hosts_text)) {
        names[name] = host_address{entry.found ? entry.address : address_none, entry.ipv6_only};
    }
    std::vector<host_address> addresses;
    addresses.reserve(hosts.size());
    for (const std::string& host : hosts) {
        auto found = names.find(lower_case(host));
        if (found != names.end() && found->second.address != address_none) {
            addresses.push_back(found->second);
            continue;
        }
        host_address result;
        result.address = parse_ipv4_text(host);
        result.ipv6_only =
            result.address == address_none && found != names.end() && found->second.ipv6_only;
        addresses.push_back(result);
    }
    return addresses;
}

std::vector<host_address> resolve_hosts(const std::vector<std::string>& hosts) {
    // A name given many times is looked up once: a name that does not
    // resolve can take seconds each time.
    std::vector<std::string> distinct;
    std::unordered_map<std::string, size_t> index_of;
    std::vector<size_t> slot(hosts.size());
    // An IPv6 literal needs no look-up (and a scoped one would go to the
    // name servers, which cannot read it).
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (is_ipv6_literal(hosts[i])) {
            slot[i] = SIZE_MAX;
            continue;
        }
        auto inserted = index_of.emplace(hosts[i], distinct.size());
        if (inserted.second) {
            distinct.push_back(hosts[i]);
        }
        slot[i] = inserted.first->second;
    }
    const char* hosts_file = std::getenv(hosts_file_variable);
    std::vector<host_address> found =
        hosts_file != nullptr && *hosts_file != '\0'
            ? resolve_from_hosts_text(distinct, read_whole_file(hosts_file))
            : look_up_hosts(distinct);
    std::vector<host_address> addresses;
    addresses.reserve(hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
        addresses.push_back(slot[i] == SIZE_MAX ? host_address{address_none, true}
                                                : found[slot[i]]);
    }
    return addresses;
}

void keep_family(family_choice family, std::vector<host_address>* addresses) {
    if (family != family_choice::ipv6) {
        return;
    }
    for (host_address& address : *addresses) {
        address = host_address();
    }
}

std::string address_text(uint32_t address) {
    if (address == address_none) {
        return std::string();
    }
    unsigned char bytes[4];
    // The address is in network order, so its bytes in memory are already in the order they are
    // written, whatever the machine's byte order.
    std::memcpy(bytes, &address, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

} // namespace probe
