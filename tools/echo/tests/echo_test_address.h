// Dotted text to the address value the echo's code works with, for tests.
#pragma once

#include "domain/echo_address.h"

#include <gtest/gtest.h>

#include <cstdint>

inline uint32_t ip(const char* text) {
    uint32_t address = 0;
    EXPECT_TRUE(echo::parse_ipv4(text, &address)) << text;
    return address;
}

// Text of either family (IPv6 with an optional numeric %scope) to an address.
inline echo::ip_address addr(const char* text) {
    echo::ip_address address;
    EXPECT_TRUE(echo::parse_ip(text, &address)) << text;
    return address;
}
