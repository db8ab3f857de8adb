/*
 * Reads IPv6 texts into 16 bytes, recognises IPv4-mapped addresses, and hands writing over to the
 * library. The reader splits off the zone first, then cuts the address at "::" into a head and a
 * tail of 16-bit groups and fills the space between them with zeros. The caller's outputs are
 * written only after the whole text has been accepted.
 */
#include "domain/ipv6_text.h"

#include "measure/host_text.h"

#include <cstring>
#include <vector>

namespace probe {

namespace {

// An empty zone is refused, so "fe80::1%" is an error and not an address without a zone.
bool zone_valid(const std::string& zone) {
    if (zone.empty() || zone.size() > max_zone_length) {
        return false;
    }
    for (char c : zone) {
        bool letter_or_digit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

// A dotted IPv4 address (the library's reading: four parts 0-255 without
// leading zeros) as two 16-bit groups.
bool dotted_groups(const std::string& text, std::vector<uint16_t>* groups) {
    uint32_t address = 0;
    if (!parse_dotted_quad(text.c_str(), &address)) {
        return false;
    }
    uint8_t parts[4];
    std::memcpy(parts, &address, sizeof parts); // network order
    groups->push_back(static_cast<uint16_t>(parts[0] << 8 | parts[1]));
    groups->push_back(static_cast<uint16_t>(parts[2] << 8 | parts[3]));
    return true;
}

// Groups of 1 to 4 hex digits separated by single colons; the last may be
// a dotted IPv4 address when `ipv4_tail` allows it. Empty text is no group.
bool parse_groups(const std::string& text, bool ipv4_tail, std::vector<uint16_t>* groups) {
    // Needed for texts that begin or end with "::": in "::1" the head is empty, and in
    // "2001:db8::" the tail is.
    if (text.empty()) {
        return true;
    }
    size_t at = 0;
    while (true) {
        size_t colon = text.find(':', at);
        std::string part =
            text.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (colon == std::string::npos && ipv4_tail && part.find('.') != std::string::npos) {
            return dotted_groups(part, groups);
        }
        // The empty-part test catches a leading or trailing single colon. Checking length and
        // digits first means that stoul neither throws nor exceeds 16 bits.
        if (part.empty() || part.size() > 4 ||
            part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return false;
        }
        groups->push_back(static_cast<uint16_t>(std::stoul(part, nullptr, 16)));
        if (colon == std::string::npos) {
            return true;
        }
        at = colon + 1;
    }
}

} // namespace

bool parse_ipv6_text(const std::string& text, ipv6_bytes* bytes, std::string* zone) {
    size_t percent = text.find('%');
    std::string address = text.substr(0, percent);
    std::string zone_text = percent == std::string::npos ? "" : text.substr(percent + 1);
    if (percent != std::string::npos && !zone_valid(zone_text)) {
        return false;
    }
    std::vector<uint16_t> head, tail;
    // A second "::" would leave the length of each gap undecided. That search starts one character
    // after the first, so it also refuses ":::".
    size_t gap = address.find("::");
    if (gap == std::string::npos) {
        // Without a gap, all eight groups must be written out; with one, head and tail together
        // may have at most seven, so "::" stands for at least one zero group.
        if (!parse_groups(address, true, &head) || head.size() != 8) {
            return false;
        }
    } else if (address.find("::", gap + 1) != std::string::npos ||
               !parse_groups(address.substr(0, gap), false, &head) ||
               !parse_groups(address.substr(gap + 2), true, &tail) ||
               head.size() + tail.size() > 7) {
        return false;
    }
    std::vector<uint16_t> groups = head;
    // In 2001:db8::7 the head has two groups and the tail one: the list grows to seven with zeros,
    // and the tail makes it eight. Without a gap the head already has eight and nothing changes.
    groups.resize(8 - tail.size(), 0);
    groups.insert(groups.end(), tail.begin(), tail.end());
    for (size_t i = 0; i < 8; ++i) {
        (*bytes)[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        (*bytes)[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
    }
    // A caller that passes no zone pointer still has a zone accepted, but is not told of it.
    if (zone != nullptr) {
        *zone = zone_text;
    }
    return true;
}

bool ipv4_mapped(const ipv6_bytes& bytes, uint32_t* ipv4) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // On a mismatch *ipv4 is left untouched, so callers may use it only after a true result.
    if (std::memcmp(bytes.data(), prefix, sizeof prefix) != 0) {
        return false;
    }
    std::memcpy(ipv4, bytes.data() + 12, 4);
    return true;
}

std::string ipv6_text(const ipv6_bytes& bytes) {
    // The leading "::" selects the library's function in the global namespace; without it the name
    // would resolve to this namespace's own function.
    return ::ipv6_text(bytes.data(), 0);
}

} // namespace probe
