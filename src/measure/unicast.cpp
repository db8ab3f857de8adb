#include "measure/unicast.h"

#include "platform/platform.h"
#include "sorvane.h"

#include <cstring>

namespace {

uint32_t host_order(uint32_t network_order) {
    unsigned char bytes[4];
    std::memcpy(bytes, &network_order, 4);
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           bytes[3];
}

bool in_block(uint32_t host_order_address, uint32_t network, int prefix) {
    uint32_t mask = ~uint32_t{0} << (32 - prefix);
    return (host_order_address & mask) == network;
}

} // namespace

uint32_t not_unicast_reason(uint32_t address, const std::vector<uint32_t>& interface_broadcasts) {
    uint32_t value = host_order(address);
    if (in_block(value, 0x00000000u, 8)) {
        return SORVANE_REPORT_THIS_NETWORK;
    }
    if (in_block(value, 0xE0000000u, 4)) {
        return SORVANE_REPORT_MULTICAST;
    }
    if (value == 0xFFFFFFFFu) {
        return SORVANE_REPORT_LIMITED_BROADCAST;
    }
    if (in_block(value, 0xF0000000u, 4)) {
        return SORVANE_REPORT_RESERVED;
    }
    if (value == 0x7FFFFFFFu) {
        return SORVANE_REPORT_LOOPBACK_BROADCAST;
    }
    for (uint32_t broadcast : interface_broadcasts) {
        if (broadcast == address) {
            return SORVANE_REPORT_INTERFACE_BROADCAST;
        }
    }
    return 0;
}

uint32_t not_unicast_reason6(const uint8_t* address6) {
    static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const uint8_t unspecified[16] = {};
    if (address6[0] == 0xFF) {
        return SORVANE_REPORT_MULTICAST;
    }
    if (std::memcmp(address6, unspecified, 16) == 0) {
        return SORVANE_REPORT_UNSPECIFIED;
    }
    if (std::memcmp(address6, mapped_prefix, 12) == 0) {
        return SORVANE_REPORT_IPV4_MAPPED;
    }
    return 0;
}

std::vector<uint32_t> current_interface_broadcasts() {
    std::vector<uint32_t> found(16);
    for (;;) {
        int count = g_platform.interface_broadcasts(found.data(), static_cast<int>(found.size()));
        if (count < 0) {
            return std::vector<uint32_t>();
        }
        if (static_cast<size_t>(count) <= found.size()) {
            found.resize(static_cast<size_t>(count));
            return found;
        }
        found.resize(static_cast<size_t>(count)); // more came up meanwhile: ask again
    }
}
