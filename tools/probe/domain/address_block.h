// Which addresses the exporter may measure: only inside the blocks its
// operator allowed (whether an address is one host is the library's rule,
// read from its plan). IPv4 addresses are in network order, as resolved.
#pragma once

#include "domain/ipv6_text.h"

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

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
