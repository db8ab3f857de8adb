// Which IPv4 addresses sorvane-probe may measure: one host at a time, never a
// group or a whole network, and for the exporter only inside the blocks its
// operator allowed. Addresses are in network order, as resolved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

// Why an address is not one host, or empty when it is: this network
// (0.0.0.0/8), multicast (224.0.0.0/4), the reserved block (240.0.0.0/4),
// the loopback broadcast 127.255.255.255 or the broadcast address of one of
// `interface_broadcasts`. 255.255.255.255 is left to the library, which
// takes it for a name that did not resolve and sends nothing to it.
std::string not_one_host_reason(uint32_t address,
                                const std::vector<uint32_t>& interface_broadcasts);

// A block of addresses as given to --allow-target: "10.0.0.0/8", or one
// address ("192.0.2.7", a /32).
struct address_block {
    uint32_t network = 0; // host order
    int prefix = 32;
};

// Refuses a block with host bits set ("10.0.0.1/8"), a likely typo.
bool parse_address_block(const std::string& text, address_block* out, std::string* error);

// True when `address` (network order) lies in one of the blocks; every
// address when there are none.
bool address_allowed(uint32_t address, const std::vector<address_block>& blocks);

} // namespace probe
