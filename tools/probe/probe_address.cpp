/*
 * Parses the address blocks of --allow-target and checks addresses against them. Blocks are stored
 * in host order so that masks work as plain integer arithmetic; addresses arrive in network order
 * and pass through host_order first. address_allowed relies on parse_address_block having refused
 * any block with host bits set.
 */
#include "probe_address.h"

#include "probe_options.h"
#include "probe_os.h"
#include "probe_resolve.h"

#include <cstdlib>

namespace probe {

namespace {

uint32_t host_order(uint32_t network_order) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&network_order);
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           bytes[3];
}

uint32_t block_mask(int prefix) {
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. Prefix 8 gives
    // 0xFF000000.
    return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

uint32_t network_order(uint32_t host_order_value) {
    uint32_t address = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&address);
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<unsigned char>(host_order_value >> (24 - 8 * i));
    }
    return address;
}

bool in_block(uint32_t host_order_address, uint32_t network, int prefix) {
    // `network` must have no bits outside the mask, or nothing would ever match.
    return (host_order_address & block_mask(prefix)) == network;
}

} // namespace

bool parse_address_block(const std::string& text, address_block* out, std::string* error) {
    size_t slash = text.find('/');
    std::string address = text.substr(0, slash);
    address_block block;
    uint32_t parsed = parse_ipv4_text(address);
    // Converting back and comparing refuses shorthand that inet_addr accepts, such as "10.1" for
    // 10.0.0.1.
    bool dotted = parsed != address_none && address_text(parsed) == address;
    if (!dotted && address != "255.255.255.255") {
        *error = "--allow-target " + in_quotes(text) +
                 ": give a dotted IPv4 address or block, "
                 "such as 10.0.0.0/8";
        return false;
    }
    // The broadcast address has the same value as address_none, so it is recognised by its text.
    block.network = address == "255.255.255.255" ? 0xFFFFFFFFu : host_order(parsed);
    if (slash != std::string::npos) {
        std::string prefix = text.substr(slash + 1);
        // At most two digits, all checked, keep atoi within range and rule out signs and spaces.
        if (prefix.empty() || prefix.size() > 2 ||
            prefix.find_first_not_of("0123456789") != std::string::npos ||
            std::atoi(prefix.c_str()) > 32) {
            *error = "--allow-target " + in_quotes(text) + ": the prefix is a number from 0 to 32";
            return false;
        }
        block.prefix = std::atoi(prefix.c_str());
    }
    if ((block.network & ~block_mask(block.prefix)) != 0) {
        *error = "--allow-target " + in_quotes(text) + " has host bits set; the block starts at " +
                 address_text(network_order(block.network & block_mask(block.prefix))) + "/" +
                 std::to_string(block.prefix);
        return false;
    }
    *out = block;
    return true;
}

bool address_allowed(uint32_t address, const std::vector<address_block>& blocks) {
    if (blocks.empty()) {
        return true;
    }
    uint32_t value = host_order(address);
    for (const address_block& block : blocks) {
        if (in_block(value, block.network, block.prefix)) {
            return true;
        }
    }
    return false;
}

} // namespace probe
