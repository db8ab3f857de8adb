/*
 * Parses the address blocks of --allow-target and tests addresses against them. Parsing accepts a
 * block only when its host bits are zero, and the IPv4 test relies on this, since it compares the
 * masked address with the stored network directly. IPv4 values are converted to host order for
 * mask arithmetic, while IPv6 addresses stay as bytes and are compared bit by bit. IPv4-mapped
 * IPv6 input is turned into plain IPv4 both when a block is parsed and when an address is tested,
 * so the two sides meet in the same form.
 */
#include "domain/address_block.h"

#include "domain/target.h"
#include "measure/host_text.h"

#include <cstdlib>

namespace probe {

namespace {

uint32_t host_order(uint32_t network_order) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&network_order);
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           bytes[3];
}

uint32_t block_mask(int prefix) {
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++. Prefix
    // 8 shifts by 24 and gives 0xFF000000.
    return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

// The inverse of host_order, needed where a computed network goes back into dotted_text for an
// error message.
uint32_t network_order(uint32_t host_order_value) {
    uint32_t address = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&address);
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<unsigned char>(host_order_value >> (24 - 8 * i));
    }
    return address;
}

// Works only for a network without host bits; with any set, the comparison could never succeed.
bool in_block(uint32_t host_order_address, uint32_t network, int prefix) {
    return (host_order_address & block_mask(prefix)) == network;
}

} // namespace

namespace {

// Whether the first `prefix` bits of two IPv6 addresses are the same.
bool same_prefix(const ipv6_bytes& a, const ipv6_bytes& b, int prefix) {
    for (int bit = 0; bit < prefix; ++bit) {
        // Bits count from the most significant one of the first byte: bit 10 is in byte 1 under
        // mask 0x20. A prefix of 0 never enters the loop, so it matches every address.
        int mask = 0x80 >> (bit % 8);
        if ((a[static_cast<size_t>(bit / 8)] & mask) != (b[static_cast<size_t>(bit / 8)] & mask)) {
            return false;
        }
    }
    return true;
}

// Takes the address by value and clears the bits from prefix to the end, leaving the caller's copy
// as it was.
ipv6_bytes masked(ipv6_bytes address, int prefix) {
    for (int bit = prefix; bit < 128; ++bit) {
        address[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    }
    return address;
}

// The prefix after '/', up to `most`; `most` when there is none.
bool read_prefix(const std::string& text, size_t slash, int most, int* prefix, std::string* error) {
    if (slash == std::string::npos) {
        *prefix = most;
        return true;
    }
    std::string digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(digits.c_str()) > most) {
        *error = "--allow-target " + in_quotes(text) + ": the prefix is a number from 0 to " +
                 std::to_string(most);
        return false;
    }
    *prefix = std::atoi(digits.c_str());
    return true;
}

bool parse_ipv6_block(const std::string& text, address_block* out, std::string* error) {
    size_t slash = text.find('/');
    address_block block;
    block.ipv6 = true;
    std::string zone;
    // Without a slash, substr takes the whole text. An address with a zone is refused, because a
    // block stores no zone to compare.
    if (!parse_ipv6_text(text.substr(0, slash), &block.network6, &zone) || !zone.empty()) {
        *error = "--allow-target " + in_quotes(text) +
                 ": give an IPv4 or IPv6 address or block, such as 10.0.0.0/8 or 2001:db8::/32";
        return false;
    }
    if (!read_prefix(text, slash, 128, &block.prefix, error)) {
        return false;
    }
    if (masked(block.network6, block.prefix) != block.network6) {
        *error = "--allow-target " + in_quotes(text) + " has host bits set; the block starts at " +
                 ipv6_text(masked(block.network6, block.prefix)) + "/" +
                 std::to_string(block.prefix);
        return false;
    }
    uint32_t mapped = 0;
    if (block.prefix >= 96 && ipv4_mapped(block.network6, &mapped)) {
        int ipv4_prefix = block.prefix - 96;
        // Starting from a fresh block resets ipv6 and network6, so nothing of the IPv6 form is
        // left in the result.
        block = address_block();
        block.network = host_order(mapped);
        block.prefix = ipv4_prefix;
    }
    *out = block;
    return true;
}

} // namespace

bool parse_address_block(const std::string& text, address_block* out, std::string* error) {
    size_t slash = text.find('/');
    std::string address = text.substr(0, slash);
    // A colon cannot occur in a dotted IPv4 address, so it is enough to choose the IPv6 reader.
    if (address.find(':') != std::string::npos) {
        return parse_ipv6_block(text, out, error);
    }
    address_block block;
    uint32_t parsed = 0;
    if (!parse_dotted_quad(address.c_str(), &parsed)) {
        *error = "--allow-target " + in_quotes(text) +
                 ": give an IPv4 or IPv6 address or block, such as 10.0.0.0/8 or 2001:db8::/32";
        return false;
    }
    block.network = host_order(parsed);
    if (!read_prefix(text, slash, 32, &block.prefix, error)) {
        return false;
    }
    if ((block.network & ~block_mask(block.prefix)) != 0) {
        *error = "--allow-target " + in_quotes(text) + " has host bits set; the block starts at " +
                 dotted_text(network_order(block.network & block_mask(block.prefix))) + "/" +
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
        // IPv6 blocks are skipped, so a list holding nothing but IPv6 blocks refuses every IPv4
        // address.
        if (!block.ipv6 && in_block(value, block.network, block.prefix)) {
            return true;
        }
    }
    return false;
}

bool address_allowed(const ipv6_bytes& address, const std::vector<address_block>& blocks) {
    uint32_t mapped = 0;
    // Tested before anything else, so a mapped address never reaches the comparison with IPv6
    // blocks below.
    if (ipv4_mapped(address, &mapped)) {
        return address_allowed(mapped, blocks);
    }
    if (blocks.empty()) {
        return true;
    }
    for (const address_block& block : blocks) {
        if (block.ipv6 && same_prefix(address, block.network6, block.prefix)) {
            return true;
        }
    }
    return false;
}

} // namespace probe
