#include "decision/echo_recent.h"
#include "decision/echo_screen.h"

#include "echo_test_address.h"

#include <gtest/gtest.h>

#include <string>

using namespace echo;

TEST(EchoScreen, EachKindOfDatagramGetsItsVerdict) {
    screen_rules rules;
    rules.max_size = 1472;
    rules.min_source_port = 1024;
    rules.own_ports = {7, 17001};
    rules.own_addresses = {ip("192.0.2.10")};
    rules.interface_broadcasts = {ip("192.0.2.255")};
    const endpoint listener{ip("192.0.2.10"), 7};
    const endpoint wildcard_unknown{0, 7};
    const struct {
        const char* source;
        uint16_t port;
        endpoint to;
        size_t length;
        drop_reason expected;
    } cases[] = {
        {"198.51.100.7", 40000, listener, 8, drop_reason::none},
        {"198.51.100.7", 40000, listener, 1472, drop_reason::none},
        {"198.51.100.7", 40000, wildcard_unknown, 8, drop_reason::none},
        {"198.51.100.7", 40000, listener, 1473, drop_reason::too_large},
        {"198.51.100.7", 40000, endpoint{ip("192.0.2.255"), 7}, 8,
         drop_reason::not_unicast_destination},
        {"198.51.100.7", 40000, endpoint{ip("255.255.255.255"), 7}, 8,
         drop_reason::not_unicast_destination},
        {"198.51.100.7", 40000, endpoint{ip("224.0.0.1"), 7}, 8,
         drop_reason::not_unicast_destination},
        {"224.0.0.251", 5353, listener, 8, drop_reason::not_unicast_source},
        {"255.255.255.255", 40000, listener, 8, drop_reason::not_unicast_source},
        {"127.255.255.255", 40000, listener, 8, drop_reason::not_unicast_source},
        {"192.0.2.255", 40000, listener, 8, drop_reason::not_unicast_source},
        {"0.0.0.0", 40000, listener, 8, drop_reason::not_unicast_source},
        {"0.1.2.3", 40000, listener, 8, drop_reason::not_unicast_source},
        {"192.0.2.10", 40000, listener, 8, drop_reason::own_address},
        {"192.0.2.11", 40000, endpoint{ip("192.0.2.11"), 7}, 8, drop_reason::own_address},
        {"198.51.100.7", 53, listener, 8, drop_reason::low_port},
        {"198.51.100.7", 123, listener, 8, drop_reason::low_port},
        {"198.51.100.7", 1023, listener, 8, drop_reason::low_port},
        {"198.51.100.7", 0, listener, 8, drop_reason::low_port},
        {"198.51.100.7", 17001, listener, 8, drop_reason::own_port},
        {"198.51.100.7", 1024, listener, 8, drop_reason::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screen(rules, endpoint{ip(c.source), c.port}, c.to, c.length), c.expected)
            << c.source << ":" << c.port << " -> " << format_endpoint(c.to) << ", " << c.length
            << " bytes";
    }
}

TEST(EchoScreen, Ipv6SourcesMeetTheSameChecks) {
    screen_rules rules;
    rules.max_size = 1472;
    rules.min_source_port = 1024;
    rules.own_ports = {7, 17001};
    rules.own_addresses = {addr("2001:db8::10"), addr("fe80::10%2"), addr("::1")};
    rules.interface_broadcasts = {ip("192.0.2.255")};
    cidr block;
    std::string error;
    ASSERT_TRUE(parse_cidr("2001:db8::/32", &block, &error));
    cidr loopback;
    ASSERT_TRUE(parse_cidr("::1", &loopback, &error));
    cidr link;
    ASSERT_TRUE(parse_cidr("fe80::/10", &link, &error));
    cidr v4;
    ASSERT_TRUE(parse_cidr("198.51.100.0/24", &v4, &error));
    rules.allow = {block, loopback, link, v4};
    const endpoint listener{addr("2001:db8::10"), 7};
    const endpoint wildcard_unknown{ipv6_any(), 7};
    const endpoint loopback_listener{addr("::1"), 7};
    const struct {
        const char* source;
        uint16_t port;
        endpoint to;
        drop_reason expected;
    } cases[] = {
        {"2001:db8::7", 40000, listener, drop_reason::none},
        {"2001:db8::7", 40000, wildcard_unknown, drop_reason::none},
        {"fe80::7%2", 40000, endpoint{addr("fe80::10%2"), 7}, drop_reason::none},
        {"2001:db8::7", 40000, endpoint{addr("ff02::1"), 7}, drop_reason::not_unicast_destination},
        {"ff02::1", 40000, listener, drop_reason::not_unicast_source},
        {"ff05::1:3", 40000, listener, drop_reason::not_unicast_source},
        {"::", 40000, listener, drop_reason::not_unicast_source},
        {"64:ff9b::255.255.255.255", 40000, listener, drop_reason::not_unicast_source},
        // An IPv4-mapped source on an IPv6-only socket was forged: no IPv4
        // datagram reaches it.
        {"::ffff:198.51.100.7", 40000, listener, drop_reason::not_unicast_source},
        {"::ffff:198.51.100.7", 40000, wildcard_unknown, drop_reason::not_unicast_source},
        // ... and an IPv6 source of an IPv4 listener likewise.
        {"2001:db8::7", 40000, endpoint{ip("192.0.2.10"), 7}, drop_reason::not_unicast_source},
        {"2001:db8::10", 40000, listener, drop_reason::own_address},
        {"2001:db8::10", 40000, wildcard_unknown, drop_reason::own_address},
        {"2001:db8::11", 40000, endpoint{addr("2001:db8::11"), 7}, drop_reason::own_address},
        {"fe80::10%2", 40000, wildcard_unknown, drop_reason::own_address},
        {"fe80::10%3", 40000, wildcard_unknown, drop_reason::own_address}, // any link: ours
        // ::1 is the one IPv6 loopback address: a local client has no other.
        {"::1", 40000, loopback_listener, drop_reason::none},
        {"::1", 40000, wildcard_unknown, drop_reason::none},
        {"::1", 40000, listener, drop_reason::own_address}, // to another of its addresses
        {"2001:db8::7", 53, listener, drop_reason::low_port},
        {"2001:db8::7", 5353, listener, drop_reason::low_port},
        {"2001:db8::7", 17001, listener, drop_reason::own_port},
        {"2001:db9::7", 40000, listener, drop_reason::not_allowed},
        {"fd00::7", 40000, listener, drop_reason::not_allowed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(screen(rules, endpoint{addr(c.source), c.port}, c.to, 8), c.expected)
            << c.source << ":" << c.port << " -> " << format_endpoint(c.to);
    }
    // The mapped form of an IPv4 source is that source for every rule.
    const endpoint v4_listener{ip("192.0.2.10"), 7};
    EXPECT_EQ(screen(rules, endpoint{addr("::ffff:198.51.100.7"), 40000}, v4_listener, 8),
              drop_reason::none);
    EXPECT_EQ(screen(rules, endpoint{addr("::ffff:192.0.2.255"), 40000}, v4_listener, 8),
              drop_reason::not_unicast_source);
    EXPECT_EQ(screen(rules, endpoint{addr("::ffff:198.51.101.7"), 40000}, v4_listener, 8),
              drop_reason::not_allowed);
}

TEST(EchoScreen, ServicePortsStayRefusedWhateverTheMinimumAndTheAllowListApplies) {
    screen_rules rules;
    rules.max_size = 100;
    rules.min_source_port = 1;
    cidr block;
    std::string error;
    ASSERT_TRUE(parse_cidr("10.0.0.0/8", &block, &error));
    rules.allow = {block};
    const endpoint to{ip("10.0.0.1"), 7007};
    for (int port : {0, 7, 9, 13, 17, 19, 37, 1900, 3702, 5353, 5683, 11211}) {
        EXPECT_EQ(screen(rules, endpoint{ip("10.1.1.1"), static_cast<uint16_t>(port)}, to, 8),
                  drop_reason::low_port)
            << port;
    }
    EXPECT_EQ(screen(rules, endpoint{ip("10.1.1.1"), 53}, to, 8), drop_reason::none);
    EXPECT_EQ(screen(rules, endpoint{ip("11.1.1.1"), 5354}, to, 8), drop_reason::not_allowed);
}

TEST(EchoRecent, AnEchoComingBackFromItsPeerIsRecognisedWithinTheWindowOnly) {
    recent_echoes recent(8, recent_limits{750000, 750000, 0});
    const endpoint peer{ip("127.0.0.51"), 17002};
    const endpoint local{ip("127.0.0.50"), 17001};
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 9};
    EXPECT_FALSE(recent.came_back(peer, local, data, 8, 1000000)) << "nothing sent yet";
    recent.remember(peer, local, data, 8, 1000000);
    EXPECT_TRUE(recent.came_back(peer, local, data, 8, 1000100));
    EXPECT_TRUE(recent.came_back(peer, local, data, 8, 1750000));
    EXPECT_FALSE(recent.came_back(peer, local, data, 8, 1750001)) << "window passed";
    EXPECT_FALSE(recent.came_back(peer, local, other, 8, 1000100)) << "other bytes";
    EXPECT_FALSE(recent.came_back(peer, local, data, 7, 1000100)) << "shorter";
    EXPECT_FALSE(recent.came_back(endpoint{peer.address, 17003}, local, data, 8, 1000100));
    EXPECT_FALSE(recent.came_back(peer, endpoint{local.address, 17004}, data, 8, 1000100))
        << "another listener of the same process (a prober's two targets)";
    // IPv6 peers apart by any byte of their address, and by their link.
    const endpoint peer6{addr("2001:db8::51"), 17002};
    const endpoint local6{addr("2001:db8::50"), 17001};
    recent.remember(peer6, local6, data, 8, 1000000);
    EXPECT_TRUE(recent.came_back(peer6, local6, data, 8, 1000100));
    EXPECT_FALSE(
        recent.came_back(endpoint{addr("2001:db8:1::51"), 17002}, local6, data, 8, 1000100));
    EXPECT_FALSE(
        recent.came_back(endpoint{addr("2001:db8::51%1"), 17002}, local6, data, 8, 1000100));
}
