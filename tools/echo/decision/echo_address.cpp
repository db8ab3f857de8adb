/*
 * Turns dotted IPv4 text into host-order 32-bit numbers and back, and tests such numbers against
 * blocks and address classes with bit masks. The parsers store a result only on success, so the
 * caller's value survives refused text. parse_cidr builds on parse_ipv4 and stores no network with
 * bits outside its mask, the rule cidr_contains needs for its comparison.
 */
#include "decision/echo_address.h"

#include <algorithm>
#include <cstdio>

namespace echo {

bool operator==(const endpoint& a, const endpoint& b) {
    return a.address == b.address && a.port == b.port;
}

bool parse_ipv4(const std::string& text, uint32_t* address) {
    uint32_t value = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        size_t digits = 0;
        uint32_t octet = 0;
        size_t first = pos;
        // A fourth digit is let in so that the check below sees 4 and refuses the part; stopping
        // there also keeps octet at 9999 or less, so it cannot overflow.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            octet = octet * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        // "010" is 8 to inet_addr (and so to the prober), 10 to a decimal
        // reader: refused rather than read either way.
        if (digits == 0 || digits > 3 || octet > 255 || (digits > 1 && text[first] == '0')) {
            return false;
        }
        value = (value << 8) | octet;
    }
    if (pos != text.size()) {
        return false;
    }
    *address = value;
    return true;
}

bool has_leading_zero(const std::string& text) {
    // Adding to i keeps empty text out of the loop; size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        bool starts_part = i == 0 || text[i - 1] == '.';
        if (starts_part && text[i] == '0' && text[i + 1] >= '0' && text[i + 1] <= '9') {
            return true;
        }
    }
    return false;
}

std::string format_ipv4(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 255u, (address >> 16) & 255u,
                  (address >> 8) & 255u, address & 255u);
    return text;
}

std::string format_endpoint(const endpoint& where) {
    return format_ipv4(where.address) + ":" + std::to_string(where.port);
}

bool parse_cidr(const std::string& text, cidr* block, std::string* error) {
    size_t slash = text.find('/');
    uint32_t address = 0;
    if (!parse_ipv4(text.substr(0, slash), &address)) {
        *error = "not an IPv4 address: " + text;
        if (has_leading_zero(text.substr(0, slash))) {
            *error += leading_zero_note;
        }
        return false;
    }
    unsigned bits = 32;
    if (slash != std::string::npos) {
        std::string length = text.substr(slash + 1);
        // One or two characters, digits alone, mean std::stoul below cannot throw; "/08" passes as
        // 8.
        if (length.empty() || length.size() > 2 ||
            length.find_first_not_of("0123456789") != std::string::npos) {
            *error = "bad prefix length: " + text;
            return false;
        }
        bits = static_cast<unsigned>(std::stoul(length));
        if (bits > 32) {
            *error = "prefix length above 32: " + text;
            return false;
        }
    }
    uint32_t mask = bits == 0 ? 0u : 0xFFFFFFFFu << (32 - bits);
    if ((address & ~mask) != 0) {
        *error = "host bits set in " + text + " (did you mean " + format_ipv4(address & mask) +
                 "/" + std::to_string(bits) + "?)";
        return false;
    }
    block->network = address;
    block->mask = mask;
    return true;
}

bool cidr_contains(const cidr& block, uint32_t address) {
    return (address & block.mask) == block.network;
}

bool source_allowed(const std::vector<cidr>& allow, uint32_t address) {
    if (allow.empty()) {
        return true;
    }
    return std::any_of(allow.begin(), allow.end(),
                       [address](const cidr& block) { return cidr_contains(block, address); });
}

bool is_never_unicast(uint32_t address) {
    uint32_t first = address >> 24;
    // The one comparison with 224 takes in multicast and the reserved block together, as the two
    // run on up to 255.
    return first == 0 || first >= 224 || address == 0x7FFFFFFFu;
}

bool is_unicast(uint32_t address, const std::vector<uint32_t>& interface_broadcasts) {
    return !is_never_unicast(address) &&
           std::find(interface_broadcasts.begin(), interface_broadcasts.end(), address) ==
               interface_broadcasts.end();
}

} // namespace echo
