/*
 * Tests the decisions behind an echo without sockets or a real clock: who may be answered, how
 * often, and with what loss and delay. Addresses are plain 32-bit numbers that parse_ipv4 produces
 * and the allow list and the rate limiter take. The limiter and the queue of delayed echoes get
 * the current time in microseconds as an argument, so the tests move time by choosing numbers. The
 * last tests check that listener texts and command lines set the impairments and the rate these
 * parts work with.
 */
#include "echo_options.h"
#include "echo_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace echo;

namespace {

// EXPECT is used because the ASSERT macros need a function that returns void. A bad text is
// therefore reported and the test goes on with address 0.
uint32_t ip(const char* text) {
    uint32_t address = 0;
    EXPECT_TRUE(parse_ipv4(text, &address)) << text;
    return address;
}

} // namespace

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
    // An empty list means no restriction, so code that fills the list must not let a failed parse
    // end up as an empty one.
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

TEST(EchoLoopPorts, ServicesThatAnswerAnythingAndPortZeroAreRefused) {
    for (int port : {0, 7, 9, 13, 17, 19, 37}) {
        EXPECT_TRUE(is_loop_port(static_cast<uint16_t>(port))) << port;
    }
    // The match is exact: 8 lies between two refused ports and is still let through, and so are
    // low ports such as 53 and 123.
    for (int port : {1, 8, 53, 123, 1024, 6214, 65535}) {
        EXPECT_FALSE(is_loop_port(static_cast<uint16_t>(port))) << port;
    }
}

TEST(EchoRateLimiter, BurstThenRateThenRefill) {
    rate_limiter limiter(100, 10, 16); // 100 per second, 10 at once
    const uint32_t a = ip("127.0.0.2");
    int granted = 0;
    for (int i = 0; i < 50; ++i) {
        // A source seen for the first time starts with a full bucket, so 10 of these 50 calls at
        // the same instant pass.
        granted += limiter.allow(a, 1000000) ? 1 : 0;
    }
    EXPECT_EQ(granted, 10);
    // 50 ms later: 5 tokens.
    granted = 0;
    for (int i = 0; i < 50; ++i) {
        granted += limiter.allow(a, 1050000) ? 1 : 0;
    }
    EXPECT_EQ(granted, 5);
    // A long pause refills to the burst, not beyond.
    granted = 0;
    for (int i = 0; i < 50; ++i) {
        // 58.95 s at 100 per second would be 5895 tokens; the cap brings that down to 10.
        granted += limiter.allow(a, 60000000) ? 1 : 0;
    }
    EXPECT_EQ(granted, 10);
}

TEST(EchoRateLimiter, OneFloodingSourceDoesNotStarveAnother) {
    rate_limiter limiter(100, 10, 16);
    const uint32_t flooder = ip("127.0.0.2");
    const uint32_t other = ip("127.0.0.3");
    for (int i = 0; i < 1000; ++i) {
        // The calls are 1 us apart, so the whole flood lasts about 1 ms and earns back only 0.1
        // token. After the first 10 grants there is never a whole token left, while the other
        // source has a bucket of its own.
        limiter.allow(flooder, 1000000 + static_cast<uint64_t>(i));
    }
    EXPECT_FALSE(limiter.allow(flooder, 1001000));
    EXPECT_TRUE(limiter.allow(other, 1001000));
}

TEST(EchoRateLimiter, ZeroRateMeansNoLimit) {
    // With room for one source and a burst of 1, any accounting would soon refuse. That all 10000
    // sources pass and none is stored shows that rate 0 skips the table.
    rate_limiter limiter(0, 1, 1);
    for (uint32_t i = 0; i < 10000; ++i) {
        ASSERT_TRUE(limiter.allow(i, 0));
    }
    EXPECT_EQ(limiter.sources(), 0u);
}

TEST(EchoRateLimiter, FullTableRefusesNewSourcesUntilABucketHasRefilled) {
    // Burst 10 at 100/s: a bucket is full again 100 ms after its last use.
    rate_limiter limiter(100, 10, 4);
    for (uint32_t s = 1; s <= 4; ++s) {
        // The four sources are last seen at 1.01, 1.02, 1.03 and 1.04 s, so they become
        // replaceable one after another.
        ASSERT_TRUE(limiter.allow(s, 1000000 + s * 10000));
    }
    // Spoofed new sources cannot grow the table or get answers.
    for (uint32_t s = 100; s < 200; ++s) {
        // At 1.05 s each known source has long earned back its single token, yet none gives up its
        // place: what counts is the full 100 ms of burst time since the last use.
        EXPECT_FALSE(limiter.allow(s, 1050000)) << s;
    }
    EXPECT_EQ(limiter.sources(), 4u);
    EXPECT_TRUE(limiter.allow(2, 1050000)) << "known sources are still answered";
    // Source 1 (last seen at 1.01 s) has refilled at 1.11 s and may be forgotten.
    EXPECT_TRUE(limiter.allow(500, 1110000));
    // Source 500 took the only free place. Source 2 was used again at 1.05 s, and sources 3 and 4
    // must wait until 1.13 and 1.14 s.
    EXPECT_FALSE(limiter.allow(501, 1110000));
    EXPECT_EQ(limiter.sources(), 4u);
}

TEST(EchoImpairer, LossAndDuplicateShares) {
    impairer draw(42);
    impairment none;
    impairment all;
    all.loss_percent = 100;
    all.duplicate_percent = 100;
    impairment some;
    some.loss_percent = 20;
    some.duplicate_percent = 5;
    int lost = 0;
    int doubled = 0;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_FALSE(draw.lose(none));
        ASSERT_FALSE(draw.duplicate(none));
        ASSERT_TRUE(draw.lose(all));
        ASSERT_TRUE(draw.duplicate(all));
        lost += draw.lose(some) ? 1 : 0;
        doubled += draw.duplicate(some) ? 1 : 0;
    }
    // 20 percent of 20000 draws is 4000 with a standard deviation of about 57, and 5 percent is
    // 1000 with about 31. The tolerances are some five deviations wide, so chance alone hardly
    // fails them.
    EXPECT_NEAR(lost, 4000, 300);
    EXPECT_NEAR(doubled, 1000, 150);
}

TEST(EchoImpairer, DelayStaysWithinJitterAndNeverBelowZero) {
    impairer draw(7);
    impairment steady;
    steady.delay_ms = 10;
    // Without jitter the delay is exact: 10 ms is 10000 us.
    EXPECT_EQ(draw.delay_us(steady), 10000u);
    impairment jittery;
    jittery.delay_ms = 10;
    jittery.jitter_ms = 5;
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    double sum = 0;
    for (int i = 0; i < 10000; ++i) {
        uint64_t d = draw.delay_us(jittery);
        low = std::min(low, d);
        high = std::max(high, d);
        sum += static_cast<double>(d);
    }
    EXPECT_GE(low, 5000u);
    EXPECT_LE(high, 15000u);
    // 10 ms with a jitter of 5 spans 5000 to 15000 us. Checking only the outer bounds would also
    // pass for a constant delay, so some draws must come within 500 us of each end.
    EXPECT_LT(low, 5500u) << "the whole range is used";
    EXPECT_GT(high, 14500u);
    EXPECT_NEAR(sum / 10000, 10000, 200);
    impairment wide;
    wide.delay_ms = 1;
    wide.jitter_ms = 5;
    for (int i = 0; i < 1000; ++i) {
        // 1 ms with a jitter of 5 reaches from -4 to 6 ms. The result is unsigned, so a negative
        // value that was not clamped would turn into a huge delay and fail here.
        ASSERT_LE(draw.delay_us(wide), 6000u); // clamped at zero, no wrap-around
    }
}

TEST(EchoDueQueue, EarliestFirstArrivalOrderAmongEqualTimes) {
    due_queue queue(100, 1 << 20);
    const uint64_t dues[] = {300, 100, 200, 100};
    for (size_t i = 0; i < 4; ++i) {
        pending_echo e;
        e.due_us = dues[i];
        // The payload carries the push index, so the order of popping can be read from it.
        e.payload = {static_cast<uint8_t>(i)};
        ASSERT_TRUE(queue.push(std::move(e)));
    }
    EXPECT_EQ(queue.next_due_us(), 100u);
    pending_echo out;
    EXPECT_FALSE(queue.pop_due(99, &out));
    std::vector<uint8_t> order;
    // At 250 the entries due at 100, 100 and 200 come out, as indexes 1, 3 and 2. Index 1 was
    // pushed before 3, and the tie must keep that order. The entry due at 300 stays.
    while (queue.pop_due(250, &out)) {
        order.push_back(out.payload[0]);
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{1, 3, 2}));
    EXPECT_EQ(queue.size(), 1u);
    ASSERT_TRUE(queue.pop_due(300, &out));
    EXPECT_EQ(out.payload[0], 0);
    EXPECT_TRUE(queue.empty());
    // An empty queue reports the largest time, so it never looks due.
    EXPECT_EQ(queue.next_due_us(), UINT64_MAX);
}

TEST(EchoDueQueue, BoundedInEntriesAndBytesAndFreesBytesOnPop) {
    due_queue by_count(2, 1 << 20);
    pending_echo small;
    small.payload.assign(10, 0);
    EXPECT_TRUE(by_count.push(small));
    EXPECT_TRUE(by_count.push(small));
    EXPECT_FALSE(by_count.push(small));

    // The limit leaves 100 bytes beside one largest UDP payload, so a second one fails on bytes
    // while the entry count is far from 100.
    due_queue by_bytes(100, 65507 + 100);
    pending_echo big;
    big.payload.assign(65507, 0xAB);
    EXPECT_TRUE(by_bytes.push(big));
    EXPECT_FALSE(by_bytes.push(big));
    pending_echo out;
    ASSERT_TRUE(by_bytes.pop_due(0, &out));
    EXPECT_EQ(out.payload, big.payload);
    EXPECT_TRUE(by_bytes.push(big)) << "popping gives the bytes back";
}

TEST(EchoListenSpec, AddressPortAndPerListenerImpairments) {
    listen_spec wanted;
    std::string error;
    ASSERT_TRUE(parse_listen("127.0.0.2:7000,delay=10,jitter=5", &wanted, &error)) << error;
    EXPECT_EQ(wanted.local.address, ip("127.0.0.2"));
    EXPECT_EQ(wanted.local.port, 7000);
    EXPECT_TRUE(wanted.has_delay && wanted.has_jitter);
    EXPECT_FALSE(wanted.has_loss || wanted.has_duplicate);
    EXPECT_EQ(wanted.imp.delay_ms, 10);
    EXPECT_EQ(wanted.imp.jitter_ms, 5);

    ASSERT_TRUE(parse_listen("10.0.0.1,loss=20,duplicate=2.5", &wanted, &error)) << error;
    // The object still held port 7000 from the parse above; a text without a port must replace it.
    EXPECT_EQ(wanted.local.port, default_port);
    EXPECT_EQ(wanted.imp.loss_percent, 20);
    EXPECT_EQ(wanted.imp.duplicate_percent, 2.5);

    for (const char* bad : {"127.0.0.2:70000", "127.0.0.2:", "127.0.0.2:7.5", "host:7",
                            "127.0.0.2:7,loss=101", "127.0.0.2:7,delay=-1", "127.0.0.2:7,delay",
                            "127.0.0.2:7,speed=3", "127.0.0.2:7,delay=1,delay=2", "127.0.0.2:7,"}) {
        EXPECT_FALSE(parse_listen(bad, &wanted, &error)) << bad;
    }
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
    EXPECT_EQ(c.listeners[1].imp.delay_ms, 0);
    // Merging works per setting: this listener names delay and duplicate but not loss, so only
    // loss comes from the global option.
    EXPECT_EQ(c.listeners[1].imp.loss_percent, 10);
    EXPECT_EQ(c.listeners[1].imp.duplicate_percent, 50);
}

TEST(EchoOptions, DefaultsAreSafe) {
    config c;
    ASSERT_EQ(parse_options({}, &c), -1);
    ASSERT_EQ(c.listeners.size(), 1u);
    EXPECT_EQ(c.listeners[0].local.address, 0u);
    EXPECT_EQ(c.listeners[0].local.port, 7);
    EXPECT_FALSE(impaired(c.listeners[0].imp));
    EXPECT_EQ(c.rate_pps, default_rate_pps);
    EXPECT_EQ(c.rate_burst, default_rate_pps / 10);
    EXPECT_TRUE(c.allow.empty());

    // c is filled a second time, so the burst must be worked out anew from the rate 0 and not keep
    // the earlier default.
    ASSERT_EQ(parse_options({"--rate-limit", "0"}, &c), -1);
    EXPECT_EQ(c.rate_burst, 1) << "a burst is never below one datagram";
}

TEST(EchoOptions, BadCommandLinesFailWithUsageStatus) {
    const std::vector<std::vector<std::string>> bad = {
        {"--listen", "127.0.0.2:7", "--listen", "127.0.0.2:7"},
        {"--allow", "10.0.0.1/8"},
        {"--loss", "150"},
        {"--rate-limit", "-1"},
        {"--listen", "example.org:7"},
        {"--no-such-option"},
    };
    for (const auto& args : bad) {
        config c;
        // Any positive result counts as failure here, since acceptance is -1.
        EXPECT_GT(parse_options(args, &c), 0) << args[0] << " " << args.back();
    }
}
