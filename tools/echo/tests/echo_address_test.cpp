#include "decision/echo_address.h"

#include "echo_test_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace echo;

TEST(EchoIpv4, ParsesOnlyStrictDottedQuads) {
    const struct {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"0.0.0.0", true, 0},
        {"127.0.0.2", true, 0x7F000002u},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"256.0.0.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.4 ", false, 0},
        {"1..2.3", false, 0},
        {"0001.2.3.4", false, 0},
        // Leading zeros: octal to inet_addr, so refused rather than misread.
        {"010.0.0.1", false, 0},
        {"10.0.0.00", false, 0},
        {"1.02.3.4", false, 0},
        {"10.0.0.0", true, 0x0A000000u},
        {"localhost", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t value = 12345;
        EXPECT_EQ(parse_ipv4(c.text, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(format_ipv4(value), c.text);
        }
    }
}

TEST(EchoCidr, ParsesBlocksAndRejectsTypos) {
    const struct {
        const char* text;
        bool ok;
        const char* inside;
        const char* outside;
    } cases[] = {
        {"10.0.0.0/8", true, "10.255.1.2", "11.0.0.0"},
        {"192.168.1.7", true, "192.168.1.7", "192.168.1.8"},
        {"127.0.0.2/31", true, "127.0.0.3", "127.0.0.4"},
        {"0.0.0.0/0", true, "203.0.113.9", nullptr},
        {"10.0.0.1/8", false, nullptr, nullptr}, // host bits set
        {"10.0.0.0/33", false, nullptr, nullptr},
        {"10.0.0.0/", false, nullptr, nullptr},
        {"10.0.0.0/-1", false, nullptr, nullptr},
        {"10.0.0/8", false, nullptr, nullptr},
        {"010.0.0.0/8", false, nullptr, nullptr}, // octal 8 to the prober
    };
    for (const auto& c : cases) {
        cidr block;
        std::string error;
        ASSERT_EQ(parse_cidr(c.text, &block, &error), c.ok) << c.text << ": " << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_TRUE(cidr_contains(block, ip(c.inside))) << c.text;
        if (c.outside != nullptr) {
            EXPECT_FALSE(cidr_contains(block, ip(c.outside))) << c.text;
        }
    }
}

TEST(EchoCidr, EmptyAllowListAnswersEveryoneOtherwiseOnlyTheBlocks) {
    EXPECT_TRUE(source_allowed({}, ip("198.51.100.1")));
    std::vector<cidr> allow(2);
    std::string error;
    ASSERT_TRUE(parse_cidr("127.0.0.0/30", &allow[0], &error));
    ASSERT_TRUE(parse_cidr("10.1.0.0/16", &allow[1], &error));
    EXPECT_TRUE(source_allowed(allow, ip("127.0.0.3")));
    EXPECT_TRUE(source_allowed(allow, ip("10.1.200.200")));
    EXPECT_FALSE(source_allowed(allow, ip("127.0.0.4")));
    EXPECT_FALSE(source_allowed(allow, ip("10.2.0.0")));
}

TEST(EchoUnicast, AddressesThatAreNeverOneHost) {
    const std::vector<uint32_t> broadcasts = {ip("192.168.1.255"), ip("10.255.255.255")};
    for (const char* never :
         {"0.0.0.0", "0.1.2.3", "224.0.0.1", "239.255.255.250", "240.0.0.1", "255.255.255.255",
          "127.255.255.255", "192.168.1.255", "10.255.255.255"}) {
        EXPECT_FALSE(is_unicast(ip(never), broadcasts)) << never;
    }
    for (const char* host : {"1.0.0.0", "127.0.0.1", "127.0.0.255", "192.168.1.254",
                             "192.168.2.255", "223.255.255.255", "10.0.0.1"}) {
        EXPECT_TRUE(is_unicast(ip(host), broadcasts)) << host;
    }
}
