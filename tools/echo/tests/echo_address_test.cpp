/*
 * Checks how addresses and blocks of both families are read from text, printed and matched. Most
 * of the tests are tables: a row gives a text, the verdict wanted and what to compare, and a loop
 * compares further results only where the text is to be accepted. The IPv4 parser and the
 * broadcast lists work on 32-bit integers with the first octet highest, the rest on ip_address,
 * which holds 16 bytes and a scope for either family. The tests share no state, so they can run in
 * any order.
 */
#include "domain/echo_address.h"

#include "echo_test_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <arpa/inet.h>
#endif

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
        // Fatal, because after a wrong verdict the block or the error would not be fit for the
        // checks below. It ends the whole test, so the rows after a failing one are not run.
        ASSERT_EQ(parse_cidr(c.text, &block, &error), c.ok) << c.text << ": " << error;
        if (!c.ok) {
            // The string is new for each row, so any text in it comes from this refusal.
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

namespace {

// What the system's own reader makes of the text (POSIX): the same verdict
// and the same bytes.
void expect_as_system_reads(const char* text, bool ok, const ip_address& parsed) {
#if !defined(_WIN32)
    in6_addr system = {};
    // inet_pton returns 1 for a text it could read and 0 for a malformed one, hence the comparison
    // with 1.
    const bool system_ok = inet_pton(AF_INET6, text, &system) == 1;
    EXPECT_EQ(ok, system_ok) << text;
    // The bytes mean something only when both readers accepted the text; a disagreement has
    // already been reported above.
    if (ok && system_ok) {
        EXPECT_EQ(0, std::memcmp(system.s6_addr, parsed.bytes, 16)) << text;
    }
#else
    (void)text, (void)ok, (void)parsed;
#endif
}

} // namespace

TEST(EchoIpv6, ParsesAndFormatsAsTheSystemDoes) {
    const struct {
        const char* text;
        bool ok;
        const char* shown; // the short form; for an IPv4-mapped one, dotted
    } cases[] = {
        {"::", true, "::"},
        {"::1", true, "::1"},
        {"2001:db8::1", true, "2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1", true, "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:ff00:0042:8329", true, "2001:db8::ff00:42:8329"},
        // The longest zero run is shortened, the first of two equal ones,
        // never a single zero group.
        {"2001:db8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1"},
        {"2001:0:0:1:0:0:0:1", true, "2001:0:0:1::1"},
        {"1:0:3:4:5:6:7:8", true, "1:0:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", true, "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", true, "0:2:3:4:5:6:7:8"},
        {"1::", true, "1::"},
        {"fe80::1:2", true, "fe80::1:2"},
        {"64:ff9b::192.0.2.33", true, "64:ff9b::c000:221"},
        {"1:2:3:4:5:6:1.2.3.4", true, "1:2:3:4:5:6:102:304"},
        {"::ffff:192.0.2.1", true, "192.0.2.1"},
        {"::ffff:c000:201", true, "192.0.2.1"},
        {"", false, nullptr},
        {":", false, nullptr},
        {":::", false, nullptr},
        {"1:::2", false, nullptr},
        {"1::2::3", false, nullptr},
        {":1::", false, nullptr},
        {"1::2:", false, nullptr},
        {"1:2:3:4:5:6:7", false, nullptr},
        {"1:2:3:4:5:6:7:8:9", false, nullptr},
        {"1:2:3:4:5:6:7:8::", false, nullptr},
        {"12345::", false, nullptr},
        {"g::", false, nullptr},
        {"::1.2.3", false, nullptr},
        {"::1.2.3.04", false, nullptr},
        {"1.2.3.4::", false, nullptr},
        {"::1.2.3.4:5", false, nullptr},
        {"1:2:3:4:5:6:7:1.2.3.4", false, nullptr},
        {"[::1]", false, nullptr},
        {"::1%1", false, nullptr}, // a scope is parse_ip's
        {" ::1", false, nullptr},
    };
    for (const auto& c : cases) {
        ip_address parsed;
        const bool ok = parse_ipv6(c.text, &parsed);
        EXPECT_EQ(ok, c.ok) << c.text;
        // Run on refused rows too, so the table's own verdicts are held against the system's. An
        // IPv4-mapped address must keep its ffff bytes here, though format_ip shows it dotted.
        expect_as_system_reads(c.text, ok, parsed);
        // A refused row has a null `shown`; testing c.ok as well keeps it out of the comparison if
        // the parser wrongly accepts the text.
        if (ok && c.ok) {
            EXPECT_EQ(format_ip(parsed), c.shown) << c.text;
        }
    }
}

TEST(EchoIpv6, AMappedAddressIsTheIpv4OneAndScopesAreNumbers) {
    // One value for one IPv4 host, whichever socket saw it.
    EXPECT_TRUE(addr("::ffff:127.0.0.2") == ip_address(ip("127.0.0.2")));
    EXPECT_TRUE(is_ipv4(addr("::ffff:127.0.0.2")));
    // Its last four bytes are those of the mapped form; only the missing ffff group before them
    // sets it apart.
    EXPECT_FALSE(is_ipv4(addr("::127.0.0.2"))) << "the old compatible form is IPv6";
    EXPECT_EQ(ipv4_of(addr("10.1.2.3")), ip("10.1.2.3"));

    ip_address scoped;
    ASSERT_TRUE(parse_ip("fe80::1%3", &scoped));
    EXPECT_EQ(scoped.scope, 3u);
    EXPECT_EQ(format_ip(scoped), "fe80::1%3");
    EXPECT_FALSE(scoped == addr("fe80::1")) << "two links, two hosts";
    // The brackets keep the port's colon apart from those of the address; IPv4 needs none.
    EXPECT_EQ(format_endpoint(endpoint{scoped, 7}), "[fe80::1%3]:7");
    EXPECT_EQ(format_endpoint(endpoint{addr("192.0.2.1"), 7}), "192.0.2.1:7");
    // A scope must be a decimal number that fits: 99999999999 is beyond 32 bits, and an interface
    // name is refused. An IPv4 address takes no scope, not even when written as a mapped one.
    for (const char* bad : {"fe80::1%", "fe80::1%eth0", "fe80::1%-1", "fe80::1%99999999999",
                            "192.0.2.1%1", "::ffff:192.0.2.1%1"}) {
        ip_address ignored;
        EXPECT_FALSE(parse_ip(bad, &ignored)) << bad;
    }
    EXPECT_TRUE(is_wildcard(addr("::")));
    EXPECT_TRUE(is_wildcard(addr("0.0.0.0")));
    EXPECT_FALSE(is_wildcard(addr("::1")));
}

TEST(EchoCidr, Ipv6BlocksKeepTheFamiliesApart) {
    const struct {
        const char* text;
        bool ok;
        const char* inside;
        const char* outside;
        // Part of the message wanted; null in accepted rows, which never read it.
        const char* error_says;
    } cases[] = {
        {"2001:db8::/32", true, "2001:db8:ffff::1", "2001:db9::", nullptr},
        {"fd00::/8", true, "fdff:1::2", "fe00::", nullptr},
        {"2001:db8::7", true, "2001:db8::7", "2001:db8::8", nullptr},
        {"2001:db8:2::/47", true, "2001:db8:3:ffff::1", "2001:db8:4::", nullptr},
        {"::/0", true, "2001:db8::1", "10.0.0.1", nullptr},
        {"0.0.0.0/0", true, "10.0.0.1", "2001:db8::1", nullptr},
        {"10.0.0.0/8", true, "10.9.9.9", "::a00:1", nullptr},
        {"::ffff:10.0.0.0/104", true, "10.1.2.3", "11.0.0.0", nullptr},
        {"::ffff:0:0/95", false, nullptr, nullptr, "IPv4-mapped"},
        {"2001:db8::1/32", false, nullptr, nullptr, "did you mean 2001:db8::/32?"},
        {"fe80::1/64", false, nullptr, nullptr, "did you mean fe80::/64?"},
        {"2001:db8::/129", false, nullptr, nullptr, "above 128"},
        {"10.0.0.0/64", false, nullptr, nullptr, "above 32"},
        {"2001:db8::/", false, nullptr, nullptr, "bad prefix length"},
        {"2001:db8::/1x", false, nullptr, nullptr, "bad prefix length"},
        {"2001:db8:::/32", false, nullptr, nullptr, "not an IPv4 or IPv6 address"},
        {"[2001:db8::]/32", false, nullptr, nullptr, "not an IPv4 or IPv6 address"},
        {"fe80::%1/64", false, nullptr, nullptr, "not an IPv4 or IPv6 address"},
    };
    // IPv4 addresses are matched as a family, not by their mapped bytes, or ::/0 would hold
    // 10.0.0.1. A mapped block counts its 96 leading bits: /104 is IPv4 /8, and /95 is refused
    // because it would reach beyond the mapped range. In 2001:db8:2::/47 the third group's last
    // bit is free, so 3 is inside and 4 is not.
    for (const auto& c : cases) {
        cidr block;
        std::string error;
        ASSERT_EQ(parse_cidr(c.text, &block, &error), c.ok) << c.text << ": " << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.error_says), std::string::npos) << c.text << ": " << error;
            continue;
        }
        EXPECT_TRUE(cidr_contains(block, addr(c.inside))) << c.text;
        EXPECT_FALSE(cidr_contains(block, addr(c.outside))) << c.text;
    }
    // A link-local block holds the address on every link.
    cidr link_local;
    std::string error;
    ASSERT_TRUE(parse_cidr("fe80::/10", &link_local, &error));
    // The match must therefore leave the scope out, although == on two addresses counts it.
    EXPECT_TRUE(cidr_contains(link_local, addr("fe80::1%2")));
}

TEST(EchoUnicast, Ipv6AddressesThatAreNeverOneHost) {
    for (const char* never : {"::", "ff02::1", "ff05::1:3", "ff0e::1",
                              "64:ff9b::224.0.0.1",       // NAT64 to IPv4 multicast
                              "64:ff9b::255.255.255.255", // ... and the limited broadcast
                              "2002:ffff:ffff::1",        // 6to4 with the same
                              "2002:e000:1::"}) {
        // With no broadcasts listed, the address alone must give the verdict. For 6to4 the IPv4
        // address sits right after 2002: e000:1 is 224.0.0.1.
        EXPECT_FALSE(is_unicast(addr(never), {})) << never;
    }
    for (const char* host : {"::1", "2001:db8::1", "fe80::1", "fd00::1", "64:ff9b::192.0.2.33",
                             "2002:c000:221::1", "::ffff:192.0.2.1", "::127.0.0.1"}) {
        EXPECT_TRUE(is_unicast(addr(host), {})) << host;
    }
    // An IPv4 broadcast address says nothing of an IPv6 address that ends in its bytes.
    EXPECT_TRUE(is_unicast(addr("2001:db8::c0a8:1ff"), {ip("192.168.1.255")}));
}
