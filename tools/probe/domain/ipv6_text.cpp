#include "domain/ipv6_text.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace probe {

namespace {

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

// Four decimal parts 0-255 without leading zeros, as two 16-bit groups.
bool dotted_groups(const std::string& text, std::vector<uint16_t>* groups) {
    uint8_t parts[4];
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = i < 3 ? text.find('.', at) : text.size();
        if (dot == std::string::npos) {
            return false;
        }
        std::string part = text.substr(at, dot - at);
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos ||
            (part.size() > 1 && part[0] == '0') || std::stoi(part) > 255) {
            return false;
        }
        parts[i] = static_cast<uint8_t>(std::stoi(part));
        at = dot + 1;
    }
    groups->push_back(static_cast<uint16_t>(parts[0] << 8 | parts[1]));
    groups->push_back(static_cast<uint16_t>(parts[2] << 8 | parts[3]));
    return true;
}

// Groups of 1 to 4 hex digits separated by single colons; the last may be
// a dotted IPv4 address when `ipv4_tail` allows it. Empty text is no group.
bool parse_groups(const std::string& text, bool ipv4_tail, std::vector<uint16_t>* groups) {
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
    size_t gap = address.find("::");
    if (gap == std::string::npos) {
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
    groups.resize(8 - tail.size(), 0);
    groups.insert(groups.end(), tail.begin(), tail.end());
    for (size_t i = 0; i < 8; ++i) {
        (*bytes)[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        (*bytes)[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
    }
    if (zone != nullptr) {
        *zone = zone_text;
    }
    return true;
}

bool ipv4_mapped(const ipv6_bytes& bytes, uint32_t* ipv4) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes.data(), prefix, sizeof prefix) != 0) {
        return false;
    }
    std::memcpy(ipv4, bytes.data() + 12, 4);
    return true;
}

std::string ipv6_text(const ipv6_bytes& bytes) {
    uint32_t ipv4 = 0;
    if (ipv4_mapped(bytes, &ipv4)) {
        char text[32];
        std::snprintf(text, sizeof text, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14],
                      bytes[15]);
        return text;
    }
    unsigned groups[8];
    for (size_t i = 0; i < 8; ++i) {
        groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    // The longest run of zero groups, the first of equal ones; one alone
    // is written as 0.
    size_t best_start = 8, best_length = 1;
    for (size_t i = 0; i < 8;) {
        size_t end = i;
        while (end < 8 && groups[end] == 0) {
            ++end;
        }
        if (end - i > best_length) {
            best_start = i;
            best_length = end - i;
        }
        i = end > i ? end : i + 1;
    }
    std::string text;
    for (size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += "::";
            i += best_length - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        char group[8];
        std::snprintf(group, sizeof group, "%x", groups[i]);
        text += group;
    }
    return text;
}

} // namespace probe
