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

std::string lower_case(const char* text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}
