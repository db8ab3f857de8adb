#include "exporter/endpoint.h"

#include "domain/ipv6_text.h"
#include "measurement/resolve.h"

#include <cstring>
#include <tuple>

namespace probe {

bool operator==(const endpoint& a, const endpoint& b) {
    return a.ipv6 == b.ipv6 && a.address == b.address && a.zone == b.zone && a.port == b.port;
}

bool operator!=(const endpoint& a, const endpoint& b) {
    return !(a == b);
}

bool operator<(const endpoint& a, const endpoint& b) {
    return std::tie(a.ipv6, a.address, a.zone, a.port) <
           std::tie(b.ipv6, b.address, b.zone, b.port);
}

endpoint endpoint_key(uint32_t address, uint16_t port) {
    endpoint key;
    std::memcpy(key.address.data(), &address, 4);
    key.port = port;
    return key;
}

endpoint endpoint_key(const std::array<uint8_t, 16>& address, const std::string& zone,
                      uint16_t port) {
    endpoint key;
    key.ipv6 = true;
    key.address = address;
    key.zone = zone;
    key.port = port;
    return key;
}

endpoint endpoint_of(const host_address& resolved, uint16_t port) {
    return resolved.address != address_none ? endpoint_key(resolved.address, port)
                                            : endpoint_key(resolved.address6, resolved.zone, port);
}

endpoint host_of(const endpoint& key) {
    uint32_t ipv4 = 0;
    if (key.ipv6 && ipv4_mapped(key.address, &ipv4)) {
        return endpoint_key(ipv4, 0); // the IPv4 host it maps
    }
    endpoint host = key;
    host.port = 0;
    return host;
}

std::string endpoint_address_text(const endpoint& key) {
    if (!key.ipv6) {
        uint32_t address = 0;
        std::memcpy(&address, key.address.data(), 4);
        return address_text(address);
    }
    return ipv6_text(key.address) + (key.zone.empty() ? "" : "%" + key.zone);
}

} // namespace probe
