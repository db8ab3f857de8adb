// Which IPv4 addresses the exporter may measure: only inside the blocks its
// operator allowed (whether an address is one host is the library's rule,
// read from its plan). Addresses are in network order, as resolved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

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
