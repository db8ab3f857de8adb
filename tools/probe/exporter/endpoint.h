// An endpoint of the exporter's runs: its family, its address (with the zone
// of a scoped IPv6 one) and its port. Requests share runs, and runs keep
// their addresses apart, by these.
#pragma once

#include "platform/os.h"

#include <array>
#include <cstdint>
#include <string>

namespace probe {

struct endpoint {
    bool ipv6 = false;
    std::array<uint8_t, 16> address = {}; // network order; IPv4 in the first 4 bytes, the rest 0
    std::string zone;                     // IPv6 only; empty when none
    uint16_t port = 0;
};

bool operator==(const endpoint& a, const endpoint& b);
bool operator!=(const endpoint& a, const endpoint& b);
bool operator<(const endpoint& a, const endpoint& b);

// An IPv4 address (network order) and port.
endpoint endpoint_key(uint32_t address, uint16_t port);
// An IPv6 address, its zone and port.
endpoint endpoint_key(const std::array<uint8_t, 16>& address, const std::string& zone,
                      uint16_t port);
// What a target resolved to, and its port; the address must be one.
endpoint endpoint_of(const host_address& resolved, uint16_t port);

// The host of an endpoint: the same with port 0, for "one address" rules;
// an IPv4-mapped address is the IPv4 host it maps.
endpoint host_of(const endpoint& key);

// The address as the library reads it: dotted IPv4, or IPv6 in RFC 5952's
// form with its %zone.
std::string endpoint_address_text(const endpoint& key);

} // namespace probe
