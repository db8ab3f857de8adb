#include "measure/host_text.h"

#include "sorvane.h"

#include <cstdio>
#include <cstring>

bool usable_endpoint(const char* host, uint16_t port) {
    if (host == nullptr || port == 0) {
        return false;
    }
    const void* end = std::memchr(host, '\0', SORVANE_MAX_HOST_LENGTH + 1);
    if (end == nullptr || end == host) {
        return false;
    }
    for (const char* c = host; c != end; ++c) {
        if (*c <= ' ' || *c > '~') {
            return false;
        }
    }
    return true;
}

bool parse_dotted_quad(const char* text, uint32_t* address) {
    unsigned char bytes[4] = {};
    const char* c = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *c++ != '.') {
            return false;
        }
        if (*c < '0' || *c > '9' || (c[0] == '0' && c[1] >= '0' && c[1] <= '9')) {
            return false;
        }
        unsigned value = 0;
        for (int digits = 0; *c >= '0' && *c <= '9'; ++c) {
            if (++digits > 3) {
                return false;
            }
            value = value * 10 + static_cast<unsigned>(*c - '0');
        }
        if (value > 255) {
            return false;
        }
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (*c != '\0') {
        return false;
    }
    std::memcpy(address, bytes, 4);
    return true;
}

std::string dotted_text(uint32_t address) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

bool looks_like_ipv6(const char* text) {
    return std::strchr(text, ':') != nullptr;
}

std::string ipv6_text(const uint8_t* address6, uint32_t scope_id) {
    unsigned groups[8];
    for (size_t i = 0; i < 8; ++i) {
        groups[i] = (unsigned{address6[2 * i]} << 8) | address6[2 * i + 1];
    }
    int best_start = -1;
    int best_length = 1; // a single zero group is written out
    for (int i = 0; i < 8;) {
        int length = 0;
        while (i + length < 8 && groups[i + length] == 0) {
            ++length;
        }
        if (length > best_length) {
            best_start = i;
            best_length = length;
        }
        i += length > 0 ? length : 1;
    }
    char part[24];
    std::string text;
    bool mapped = best_start == 0 && best_length == 5 && groups[5] == 0xFFFF;
    if (mapped) {
        std::snprintf(part, sizeof part, "::ffff:%u.%u.%u.%u", address6[12], address6[13],
                      address6[14], address6[15]);
        text = part;
    } else {
        for (int i = 0; i < 8; ++i) {
            if (i == best_start) {
                text += "::";
                i += best_length - 1;
                continue;
            }
            if (!text.empty() && text.back() != ':') {
                text += ':';
            }
            std::snprintf(part, sizeof part, "%x", groups[i]);
            text += part;
        }
    }
    if (scope_id != 0) {
        std::snprintf(part, sizeof part, "%%%u", scope_id);
        text += part;
    }
    return text;
}

std::string lower_case(const char* text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}
