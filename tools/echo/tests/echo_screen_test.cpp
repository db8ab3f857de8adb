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
}
