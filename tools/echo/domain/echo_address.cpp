/*
 * Parses, prints, compares and classifies addresses of both families in one 16-byte form, where an
 * IPv4 address is held as its IPv4-mapped IPv6 address. The bytes alone decide the family, through
 * is_ipv4(), and IPv4 values taken out of them are in host order. Parsers write their result only
 * when the whole text is valid. Blocks are checked and normalised by parse_cidr() first, and
 * cidr_contains() and source_allowed() then match addresses against them.
 */
#include "domain/echo_address.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace echo {

namespace {

// The IPv4-mapped prefix, ::ffff:0:0/96.
const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr unsigned ipv4_offset_bits = 96;

uint32_t ipv4_at(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

bool is_never_unicast_ipv4(uint32_t address) {
    uint32_t first = address >> 24;
    return first == 0 || first >= 224 || address == 0x7FFFFFFFu;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One group of 1 to 4 hex digits.
bool parse_group(const std::string& text, uint16_t* group) {
    // At most four digits keep the value within 16 bits, so the cast below loses nothing.
    if (text.empty() || text.size() > 4) {
        return false;
    }
    uint32_t value = 0;
    for (char c : text) {
        int digit = hex_digit(c);
        if (digit < 0) {
            return false;
        }
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    *group = static_cast<uint16_t>(value);
    return true;
}

// The bits of a prefix length within the address's family, as bits of the
// 128 the address holds.
unsigned full_bits(const ip_address& address, unsigned bits) {
    // An IPv4 /8 becomes 104 bits: the 96 of the mapped prefix and 8 of the address.
    return is_ipv4(address) ? ipv4_offset_bits + bits : bits;
}

bool same_prefix(const ip_address& a, const ip_address& b, unsigned bits) {
    const unsigned whole = bits / 8;
    if (std::memcmp(a.bytes, b.bytes, whole) != 0) {
        return false;
    }
    const unsigned rest = bits % 8;
    // Returning here also keeps a full 128-bit comparison from reading a seventeenth byte.
    if (rest == 0) {
        return true;
    }
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

} // namespace

// Sets only the last four bytes; the mapped prefix before them comes from the type's defaults.
ip_address::ip_address(uint32_t ipv4) {
    bytes[12] = static_cast<uint8_t>(ipv4 >> 24);
    bytes[13] = static_cast<uint8_t>(ipv4 >> 16);
    bytes[14] = static_cast<uint8_t>(ipv4 >> 8);
    bytes[15] = static_cast<uint8_t>(ipv4);
}

bool operator==(const ip_address& a, const ip_address& b) {
    // The scope counts too: the same link-local address on two links is two different hosts.
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0 && a.scope == b.scope;
}

bool operator!=(const ip_address& a, const ip_address& b) {
    return !(a == b);
}

bool is_ipv4(const ip_address& address) {
    return std::memcmp(address.bytes, mapped_prefix, sizeof mapped_prefix) == 0;
}

uint32_t ipv4_of(const ip_address& address) {
    return is_ipv4(address) ? ipv4_at(address.bytes + 12) : 0;
}

bool is_wildcard(const ip_address& address) {
    return address == ip_address{} || address == ipv6_any();
}

ip_address ipv6_any() {
    ip_address any;
    std::memset(any.bytes, 0, sizeof any.bytes);
    return any;
}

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
        // Reading as many as four digits lets the check below see a number that is too long, while
        // the octet stays under 10000 and cannot overflow.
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
    // Anything left after the fourth octet, such as a port or a space, makes the text invalid.
    if (pos != text.size()) {
        return false;
    }
    *address = value;
    return true;
}

bool parse_ipv4(const std::string& text, ip_address* address) {
    uint32_t value = 0;
    if (!parse_ipv4(text, &value)) {
        return false;
    }
    *address = ip_address(value);
    return true;
}

// Takes no scope; parse_ip() cuts it off before calling. For fe80::1:2 the head holds fe80 and the
// tail holds 1 and 2, and the groups between them stay zero.
bool parse_ipv6(const std::string& text, ip_address* address) {
    // The groups before the "::" and after it.
    uint16_t head[8] = {}, tail[8] = {};
    size_t heads = 0, tails = 0;
    bool gap = false;
    auto add = [&](uint16_t group) {
        // This bound covers both arrays, so a text with too many groups fails before it writes
        // past either.
        if (heads + tails >= 8) {
            return false;
        }
        if (gap) {
            tail[tails++] = group;
        } else {
            head[heads++] = group;
        }
        return true;
    };
    size_t pos = 0;
    // A leading "::" is taken here because the loop expects a group first and would refuse the
    // empty one.
    if (text.compare(0, 2, "::") == 0) {
        gap = true;
        pos = 2;
    } else if (text.empty() || text[0] == ':') {
        return false;
    }
    while (pos < text.size()) {
        const size_t end = text.find(':', pos);
        const std::string part = text.substr(pos, end == std::string::npos ? end : end - pos);
        if (end == std::string::npos && part.find('.') != std::string::npos) {
            uint32_t ipv4 = 0;
            if (!parse_ipv4(part, &ipv4) || !add(static_cast<uint16_t>(ipv4 >> 16)) ||
                !add(static_cast<uint16_t>(ipv4))) {
                return false;
            }
            break;
        }
        uint16_t group = 0;
        if (!parse_group(part, &group) || !add(group)) {
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
        if (pos < text.size() && text[pos] == ':') {
            if (gap) {
                return false; // a second "::"
            }
            gap = true;
            ++pos;
        } else if (pos == text.size()) {
            return false; // a lone ':' at the end
        }
    }
    // A "::" must stand for at least one group, so seven is the most beside it; without one all
    // eight must be written.
    if (gap ? heads + tails > 7 : heads != 8) {
        return false;
    }
    ip_address result;
    std::memset(result.bytes, 0, sizeof result.bytes);
    auto put = [&result](size_t index, uint16_t group) {
        result.bytes[2 * index] = static_cast<uint8_t>(group >> 8);
        result.bytes[2 * index + 1] = static_cast<uint8_t>(group);
    };
    for (size_t i = 0; i < heads; ++i) {
        put(i, head[i]);
    }
    for (size_t i = 0; i < tails; ++i) {
        // The tail is aligned to the end: two groups go to places 6 and 7.
        put(8 - tails + i, tail[i]);
    }
    *address = result;
    return true;
}

bool parse_ip(const std::string& text, ip_address* address) {
    // A colon decides the family, so an IPv4 text with a scope fails in parse_ipv4().
    if (text.find(':') == std::string::npos) {
        return parse_ipv4(text, address);
    }
    const size_t percent = text.find('%');
    ip_address result;
    if (!parse_ipv6(text.substr(0, percent), &result)) {
        return false;
    }
    if (percent != std::string::npos) {
        const std::string scope = text.substr(percent + 1);
        // Only a numeric scope is read. Ten digits are enough for the largest 32-bit value and few
        // enough that stoull cannot throw.
        if (scope.empty() || scope.size() > 10 ||
            scope.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const unsigned long long value = std::stoull(scope);
        // A scope has no meaning for an IPv4-mapped address, so the two together are refused.
        if (value > UINT32_MAX || is_ipv4(result)) {
            return false;
        }
        result.scope = static_cast<uint32_t>(value);
    }
    *address = result;
    return true;
}

// Used to explain a failed parse, not to decide it: "10.01" has one, while "0.1" does not, as its
// zero stands alone.
bool has_leading_zero(const std::string& text) {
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

std::string format_ip(const ip_address& address) {
    if (is_ipv4(address)) {
        return format_ipv4(ipv4_of(address));
    }
    unsigned groups[8];
    for (size_t i = 0; i < 8; ++i) {
        groups[i] = static_cast<unsigned>(address.bytes[2 * i]) << 8 | address.bytes[2 * i + 1];
    }
    // The longest run of at least two zero groups, the first of equals.
    size_t best = 8, best_length = 1;
    for (size_t i = 0; i < 8;) {
        size_t j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        // When no run qualifies, best stays 8, an index the printing loop never reaches.
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string text;
    for (size_t i = 0; i < 8; ++i) {
        if (i == best) {
            text += "::";
            // One less than the run, as the loop adds the last step. For fe80::1 the run is groups
            // 1 to 6, so i becomes 6 and the next group printed is 7.
            i += best_length - 1;
            continue;
        }
        // After "::" the separator is already there, and a third colon would make the text
        // unreadable to parse_ipv6().
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        char group[8];
        std::snprintf(group, sizeof group, "%x", groups[i]);
        text += group;
    }
    if (address.scope != 0) {
        text += "%" + std::to_string(address.scope);
    }
    return text;
}

std::string format_endpoint(const endpoint& where) {
    const std::string port = ":" + std::to_string(where.port);
    if (is_ipv4(where.address)) {
        return format_ip(where.address) + port;
    }
    // The brackets keep the port's colon apart from those of the address.
    return "[" + format_ip(where.address) + "]" + port;
}

ip_address address_prefix(const ip_address& address, unsigned bits) {
    ip_address result = address;
    const unsigned keep = std::min(full_bits(address, bits), 128u);
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned start = i * 8;
        if (start >= keep) {
            result.bytes[i] = 0;
        } else if (start + 8 > keep) {
            result.bytes[i] &= static_cast<uint8_t>(0xFF << (start + 8 - keep));
        }
    }
    return result;
}

endpoint address_key(const ip_address& address, unsigned ipv6_prefix_bits) {
    // Port 0 puts all ports of an address under one key. IPv4 addresses are kept whole; IPv6 ones
    // are cut to the prefix, so that hosts sharing it share the key.
    return endpoint{is_ipv4(address) ? address : address_prefix(address, ipv6_prefix_bits), 0};
}

bool parse_cidr(const std::string& text, cidr* block, std::string* error) {
    const size_t slash = text.find('/');
    const std::string address_text = text.substr(0, slash);
    ip_address address;
    const bool ipv6_text = address_text.find(':') != std::string::npos;
    // Calls parse_ipv6() rather than parse_ip(), so a block with a scope is refused.
    if (ipv6_text ? !parse_ipv6(address_text, &address) : !parse_ipv4(address_text, &address)) {
        *error = "not an IPv4 or IPv6 address: " + text;
        if (!ipv6_text && has_leading_zero(address_text)) {
            *error += leading_zero_note;
        }
        return false;
    }
    const unsigned most = ipv6_text ? 128 : 32;
    // Without a slash the block is the single address.
    unsigned bits = most;
    if (slash != std::string::npos) {
        std::string length = text.substr(slash + 1);
        // Three digits at most keep stoul from throwing; the range is checked after it.
        if (length.empty() || length.size() > 3 ||
            length.find_first_not_of("0123456789") != std::string::npos) {
            *error = "bad prefix length: " + text;
            return false;
        }
        bits = static_cast<unsigned>(std::stoul(length));
        if (bits > most) {
            *error = "prefix length above " + std::to_string(most) + ": " + text;
            return false;
        }
    }
    // An IPv6 block in the IPv4-mapped range is an IPv4 block.
    if (ipv6_text && is_ipv4(address)) {
        if (bits < ipv4_offset_bits) {
            *error = "a block that holds IPv4-mapped and other IPv6 addresses: " + text +
                     " (write the IPv4 and the IPv6 blocks apart)";
            return false;
        }
        bits -= ipv4_offset_bits;
    }
    const ip_address network = address_prefix(address, bits);
    if (network != address) {
        *error = "host bits set in " + text + " (did you mean " + format_ip(network) + "/" +
                 std::to_string(ipv6_text && is_ipv4(address) ? bits + ipv4_offset_bits : bits) +
                 "?)";
        return false;
    }
    block->network = network;
    block->bits = bits;
    return true;
}

bool cidr_contains(const cidr& block, const ip_address& address) {
    // The families must agree before full_bits() is asked, since it places the block's length by
    // the family of the address. Without this, ::/0 would also match IPv4 sources.
    if (is_ipv4(block.network) != is_ipv4(address)) {
        return false;
    }
    // The scope is not compared, so a link-local block matches on every link.
    return same_prefix(block.network, address, full_bits(address, block.bits));
}

bool source_allowed(const std::vector<cidr>& allow, const ip_address& address) {
    // An empty list means no restriction, not that nobody is allowed.
    if (allow.empty()) {
        return true;
    }
    return std::any_of(allow.begin(), allow.end(),
                       [&address](const cidr& block) { return cidr_contains(block, address); });
}

bool is_never_unicast(const ip_address& address) {
    if (is_ipv4(address)) {
        return is_never_unicast_ipv4(ipv4_of(address));
    }
    const uint8_t* b = address.bytes;
    const uint8_t nat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    // The NAT64 prefix 64:ff9b::/96 carries an IPv4 address in its last four bytes, and a
    // translator would send on to that address, so it is judged by the IPv4 rules.
    if (std::memcmp(b, nat64, sizeof nat64) == 0) {
        return is_never_unicast_ipv4(ipv4_at(b + 12));
    }
    if (b[0] == 0x20 && b[1] == 0x02) {
        return is_never_unicast_ipv4(ipv4_at(b + 2));
    }
    const uint8_t zero[16] = {};
    // What remains is IPv6 multicast, ff00::/8, and the unspecified address.
    return b[0] == 0xFF || std::memcmp(b, zero, sizeof zero) == 0;
}

bool is_unicast(const ip_address& address, const std::vector<uint32_t>& interface_broadcasts) {
    if (is_never_unicast(address)) {
        return false;
    }
    if (!is_ipv4(address)) {
        return true; // IPv6 has no broadcast
    }
    // A subnet's broadcast address looks like any other host, so it can be told only from the list
    // of the interfaces' own, which is in host order like this value.
    const uint32_t ipv4 = ipv4_of(address);
    return std::find(interface_broadcasts.begin(), interface_broadcasts.end(), ipv4) ==
           interface_broadcasts.end();
}

} // namespace echo
