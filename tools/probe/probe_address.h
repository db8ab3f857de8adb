// Which IPv4 addresses sorvane-probe may measure: one host at a time, never a
// group or a whole network, and for the exporter only inside the blocks its
// operator allowed. Addresses are in network order, as resolved.
#pragma once

#include "probe_ipv6.h"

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

// A block of addresses as given to --allow-target: "10.0.0.0/8",
// "2001:db8::/32", or one address ("192.0.2.7", a /32; "2001:db8::7", a
// /128). A block inside ::ffff:0:0/96 (IPv4-mapped) is kept as the IPv4
// block it names.
struct address_block {
    bool ipv6 = false;
    uint32_t network = 0; // IPv4, host order
    ipv6_bytes network6 = {};
    int prefix = 32;
};

// Refuses a block with host bits set ("10.0.0.1/8"), a likely typo.
bool parse_address_block(const std::string& text, address_block* out, std::string* error);

// True when `address` (IPv4, network order) lies in one of the IPv4 blocks;
// every address when there are no blocks at all.
bool address_allowed(uint32_t address, const std::vector<address_block>& blocks);

// The same for an IPv6 address and the IPv6 blocks. An IPv4-mapped address
// is the IPv4 address it maps and is held to the IPv4 blocks only, so that
// no IPv6 block (::/0, say) lets an IPv4 destination through.
bool address_allowed(const ipv6_bytes& address, const std::vector<address_block>& blocks);

} // namespace probe
