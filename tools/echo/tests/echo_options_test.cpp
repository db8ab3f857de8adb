#include "cli/echo_options.h"
#include "engine/echo_impairment.h"

#include "echo_test_address.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace echo;

TEST(EchoListenerConfig, AddressPortAndPerListenerImpairments) {
    listener_config wanted;
    std::string error;
    ASSERT_TRUE(parse_listen("127.0.0.2:7000,delay=10,jitter=5", &wanted, &error)) << error;
    EXPECT_EQ(wanted.local.address, ip("127.0.0.2"));
    EXPECT_EQ(wanted.local.port, 7000);
    EXPECT_TRUE(wanted.has_delay && wanted.has_jitter);
    EXPECT_FALSE(wanted.has_loss || wanted.has_duplicate);
    EXPECT_EQ(wanted.imp.delay_ms, 10);
    EXPECT_EQ(wanted.imp.jitter_ms, 5);

    ASSERT_TRUE(parse_listen("10.0.0.1,loss=20,duplicate=2.5", &wanted, &error)) << error;
    // The same object is parsed into again, so the port must go back to the default and not keep
    // 7000 from the first call.
    EXPECT_EQ(wanted.local.port, default_port);
    EXPECT_EQ(wanted.imp.loss_percent, 20);
    EXPECT_EQ(wanted.imp.duplicate_percent, 2.5);

    // Refused in turn: a port above 65535, an empty port, a fraction, a host name, a loss above
    // 100 percent, a negative delay, a key without a value, an unknown key, a repeated key and a
    // trailing comma.
    for (const char* bad : {"127.0.0.2:70000", "127.0.0.2:", "127.0.0.2:7.5", "host:7",
                            "127.0.0.2:7,loss=101", "127.0.0.2:7,delay=-1", "127.0.0.2:7,delay",
                            "127.0.0.2:7,speed=3", "127.0.0.2:7,delay=1,delay=2", "127.0.0.2:7,"}) {
        EXPECT_FALSE(parse_listen(bad, &wanted, &error)) << bad;
    }
}

TEST(EchoListenerConfig, Ipv6AddressesGoInBrackets) {
    const struct {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
        const char* scope_name;
    } cases[] = {
        {"[::1]:7007", true, "::1", 7007, ""},
        {"[::]", true, "::", default_port, ""},
        {"[::]:0", true, "::", 0, ""},
        {"[2001:db8::10]:7,delay=5", true, "2001:db8::10", 7, ""},
        {"[fe80::1%3]:7", true, "fe80::1%3", 7, ""},
        {"[fe80::1%eth0]:7", true, "fe80::1", 7, "eth0"},
        {"[::ffff:127.0.0.2]:7", true, "127.0.0.2", 7, ""},
        {"::1", false, nullptr, 0, nullptr}, // which colon starts the port?
        {"::1:7007", false, nullptr, 0, nullptr},
        {"[::1", false, nullptr, 0, nullptr},
        {"[::1]7007", false, nullptr, 0, nullptr},
        {"[::1]:", false, nullptr, 0, nullptr},
        {"[::1]:65536", false, nullptr, 0, nullptr},
        {"[127.0.0.2]:7", false, nullptr, 0, nullptr},
        {"[2001:db8:::1]:7", false, nullptr, 0, nullptr},
        {"[fe80::1%]:7", false, nullptr, 0, nullptr},
        {"[fe80::1%eth 0]:7", false, nullptr, 0, nullptr},
        {"[::ffff:127.0.0.2%eth0]:7", false, nullptr, 0, nullptr}, // an IPv4 address has no link
        {"[]:7", false, nullptr, 0, nullptr},
    };
    for (const auto& c : cases) {
        listener_config wanted;
        std::string error;
        ASSERT_EQ(parse_listen(c.text, &wanted, &error), c.ok) << c.text << ": " << error;
        if (!c.ok) {
            EXPECT_NE(error.find("in --listen"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(format_ip(wanted.local.address), format_ip(addr(c.address))) << c.text;
        EXPECT_TRUE(wanted.local.address == addr(c.address)) << c.text;
        EXPECT_EQ(wanted.local.port, c.port) << c.text;
        EXPECT_EQ(wanted.scope_name, c.scope_name) << c.text;
    }
}

TEST(EchoOptions, Ipv6ListenersAllowBlocksAndPrefix) {
    config c;
    ASSERT_EQ(parse_options({"--listen", "[::1]:7007", "--listen", "127.0.0.2:7007", "--allow",
                             "2001:db8::/32", "--allow", "10.0.0.0/8", "--ipv6-prefix", "56"},
                            &c),
              -1);
    ASSERT_EQ(c.listeners.size(), 2u);
    EXPECT_TRUE(c.listeners[0].local.address == addr("::1"));
    ASSERT_EQ(c.allow.size(), 2u);
    EXPECT_TRUE(source_allowed(c.allow, addr("2001:db8:1::1")));
    EXPECT_TRUE(source_allowed(c.allow, addr("10.1.1.1")));
    EXPECT_FALSE(source_allowed(c.allow, addr("2001:db9::1")));
    EXPECT_EQ(c.budget.ipv6_prefix_bits, 56u);
    ASSERT_EQ(parse_options({}, &c), -1);
    EXPECT_EQ(c.budget.ipv6_prefix_bits, 64u) << "a /64 by default";
    ASSERT_EQ(parse_options({"--metrics", "[::1]:9100"}, &c), -1);
    EXPECT_EQ(format_endpoint(c.metrics), "[::1]:9100");
    ASSERT_EQ(parse_options({"--ipv6-prefix", "128"}, &c), -1);
    ASSERT_EQ(parse_options({"--ipv6-prefix", "1"}, &c), -1);
}

TEST(EchoOptions, GlobalImpairmentsAreDefaultsThatListenersOverride) {
    config c;
    ASSERT_EQ(parse_options({"--delay", "4", "--loss", "10", "--listen", "127.0.0.2:9000",
                             "--listen", "127.0.0.3:9000,delay=0,duplicate=50"},
                            &c),
              -1);
    ASSERT_EQ(c.listeners.size(), 2u);
    EXPECT_EQ(c.listeners[0].imp.delay_ms, 4);
    EXPECT_EQ(c.listeners[0].imp.loss_percent, 10);
    // An explicit 0 beats the global 4. The value alone could not tell this from a delay left out,
    // which is what has_delay is for. Loss is not named for this listener, so the global 10 shows
    // through.
    EXPECT_EQ(c.listeners[1].imp.delay_ms, 0);
    EXPECT_EQ(c.listeners[1].imp.loss_percent, 10);
    EXPECT_EQ(c.listeners[1].imp.duplicate_percent, 50);
}

TEST(EchoOptions, DefaultsAreSafe) {
    config c;
    ASSERT_EQ(parse_options({}, &c), -1);
    // Without --listen there is still one listener, on the wildcard address 0.0.0.0.
    ASSERT_EQ(c.listeners.size(), 1u);
    EXPECT_EQ(c.listeners[0].local.address, 0u);
    EXPECT_EQ(c.listeners[0].local.port, 7);
    EXPECT_FALSE(impaired(c.listeners[0].imp));
    EXPECT_EQ(c.budget.source_datagrams_per_s, default_source_rate);
    // Without --rate-burst the burst is a tenth of the rate per second.
    EXPECT_EQ(c.budget.source_datagram_burst, default_source_rate / 10);
    EXPECT_EQ(c.budget.source_bytes_per_s, default_source_bytes);
    EXPECT_EQ(c.budget.total_datagrams_per_s, default_total_rate);
    EXPECT_EQ(c.budget.total_bytes_per_s, default_total_bytes);
    EXPECT_EQ(c.max_size, default_max_size);
    // The budget counts whole packets: 20 bytes of IPv4 header and 8 of UDP on top of the payload.
    EXPECT_EQ(c.budget.largest_datagram_bytes, default_max_size + 28);
    EXPECT_EQ(c.min_source_port, 1024);
    EXPECT_EQ(c.loop_memory_s, default_loop_memory_s);
    EXPECT_EQ(c.exchange_limit_s, default_exchange_limit_s);
    EXPECT_EQ(c.foreign_limit, default_foreign_limit);
    EXPECT_EQ(c.stamp_drift_s, default_stamp_drift_s);
    EXPECT_TRUE(c.allow.empty());
    EXPECT_TRUE(c.user.empty());
    EXPECT_TRUE(c.warnings.empty());
}

TEST(EchoOptions, TurningALimitOffIsSaidAtStart) {
    config c;
    ASSERT_EQ(parse_options({"--rate-limit", "0", "--total-bytes", "0", "--max-size", "65507",
                             "--loop-memory", "0", "--exchange-limit", "0", "--foreign-limit", "0",
                             "--stamp-drift", "0"},
                            &c),
              -1);
    EXPECT_EQ(c.budget.source_datagrams_per_s, 0);
    EXPECT_EQ(c.budget.source_datagram_burst, 1) << "a burst is never below one datagram";
    // 65507 + 28 = 65535, the largest IPv4 packet, so one more byte of payload is refused as a
    // usage error.
    EXPECT_EQ(c.budget.largest_datagram_bytes, 65535u);
    EXPECT_EQ(c.loop_memory_s, 0);
    EXPECT_EQ(c.exchange_limit_s, 0);
    EXPECT_EQ(c.foreign_limit, 0u);
    EXPECT_EQ(c.stamp_drift_s, 0);
    // Seven options are given but six warn: a --max-size of 65507 is still a limit.
    ASSERT_EQ(c.warnings.size(), 6u);
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(c.warnings[0].rfind("--rate-limit 0:", 0), 0u) << c.warnings[0];
    EXPECT_EQ(c.warnings[1].rfind("--total-bytes 0:", 0), 0u) << c.warnings[1];
    EXPECT_EQ(c.warnings[2].rfind("--loop-memory 0:", 0), 0u) << c.warnings[2];
    EXPECT_EQ(c.warnings[3].rfind("--exchange-limit 0:", 0), 0u) << c.warnings[3];
    EXPECT_EQ(c.warnings[4].rfind("--foreign-limit 0:", 0), 0u) << c.warnings[4];
    EXPECT_EQ(c.warnings[5].rfind("--stamp-drift 0:", 0), 0u) << c.warnings[5];
}

TEST(EchoOptions, BadCommandLinesFailWithUsageStatus) {
    const std::vector<std::vector<std::string>> bad = {
        {"--listen", "127.0.0.2:7", "--listen", "127.0.0.2:7"},
        {"--allow", "10.0.0.1/8"},
        {"--allow", "010.0.0.0/8"},
        {"--listen", "127.0.0.010:7"},
        {"--loop-memory", "61"},
        {"--loop-memory", "0.0001"},
        {"--exchange-limit", "0.05"},
        {"--exchange-limit", "inf"},
        {"--foreign-limit", "2.5"},
        {"--foreign-limit", "1000000001"},
        {"--foreign-limit", "-1"},
        {"--stamp-drift", "0.0001"},
        {"--stamp-drift", "1001"},
        {"--stamp-drift", "nan"},
        {"--loss", "150"},
        {"--rate-limit", "-1"},
        {"--rate-limit", "nan"},
        {"--rate-limit", "NaN"},
        {"--rate-limit", "inf"},
        {"--rate-limit", "1e400"},
        {"--rate-limit", "1e3"},
        {"--rate-limit", "0x10"},
        {"--rate-limit", "0.5"},
        {"--rate-limit", "100000000000000000000000000000"},
        {"--rate-burst", "0"},
        {"--rate-burst", "nan"},
        {"--rate-limit", "100", "--rate-burst", "101"},
        {"--rate-burst", "2001"},
        {"--byte-limit", "inf"},
        {"--total-rate", "-0"},
        {"--total-bytes", ""},
        {"--max-size", "65508"},
        {"--max-size", "10.5"},
        {"--min-source-port", "0"},
        {"--min-source-port", "65536"},
        {"--stats-interval", "0.0000000000000000000001"},
        {"--stats-interval", "nan"},
        {"--delay", "inf"},
        {"--jitter", "1e-400"},
        {"--duplicate", "100.0001"},
        {"--seed", "18446744073709551616"},
        {"--seed", "-1"},
        {"--user", ""},
        {"--listen", "example.org:7"},
        {"--listen", "127.0.0.2:7,delay=nan"},
        {"--listen", "127.0.0.2:99999999999999999999999"},
        {"--listen", "[::1]:7", "--listen", "[::1]:7"},
        {"--listen", "::1:7"},
        {"--allow", "2001:db8::1/32"},
        {"--allow", "2001:db8::/129"},
        {"--allow", "2001:db8:::/32"},
        {"--ipv6-prefix", "0"},
        {"--ipv6-prefix", "129"},
        {"--ipv6-prefix", "64.5"},
        {"--ipv6-prefix", "-64"},
        {"--metrics", "[fe80::1%eth0]:9100"},
        {"--metrics", "[::1]:0"},
        {"--listen"},
        {"--no-such-option"},
        {"stray"},
    };
    for (const auto& args : bad) {
        config c;
        EXPECT_EQ(parse_options(args, &c), 2) << args[0] << " " << args.back();
    }
}

TEST(EchoOptions, GoodNumbersAreTakenAsWritten) {
    config c;
    ASSERT_EQ(parse_options({"--rate-limit", "500", "--rate-burst", "5", "--byte-limit", "1000.5",
                             "--min-source-port", "1", "--max-size", "0", "--seed",
                             "18446744073709551615", "--stats-interval", "0.5"},
                            &c),
              -1);
    EXPECT_EQ(c.budget.source_datagrams_per_s, 500);
    // A given burst replaces the derived one, which would have been 500 / 10 = 50.
    EXPECT_EQ(c.budget.source_datagram_burst, 5);
    EXPECT_EQ(c.budget.source_bytes_per_s, 1000.5);
    EXPECT_EQ(c.min_source_port, 1);
    EXPECT_EQ(c.max_size, 0u);
    // The seed must keep all 64 bits; on its way through a double this value would round up to
    // 2^64.
    EXPECT_EQ(c.seed, UINT64_MAX);
    EXPECT_TRUE(c.seed_given);
    EXPECT_EQ(c.stats_interval_s, 0.5);
    ASSERT_EQ(c.warnings.size(), 1u) << "a minimum source port below 1024 is said at start";
    EXPECT_EQ(c.warnings[0].rfind("--min-source-port 1:", 0), 0u) << c.warnings[0];
}
