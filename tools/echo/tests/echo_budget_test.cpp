#include "cli/echo_options.h"
#include "decision/echo_budget.h"
#include "decision/echo_decision.h"

#include "echo_test_address.h"

#include <gtest/gtest.h>

#include <functional>

using namespace echo;

namespace {

budget_limits per_source(double rate, double burst, size_t sources) {
    budget_limits limits;
    limits.source_datagrams_per_s = rate;
    limits.source_datagram_burst = burst;
    limits.max_sources = sources;
    return limits;
}

int granted(reflection_budget* budget, const endpoint& source, int tries, uint64_t now,
            size_t bytes = 36) {
    int count = 0;
    for (int i = 0; i < tries; ++i) {
        count += budget->charge(source, bytes, now) == drop_reason::none ? 1 : 0;
    }
    return count;
}

const endpoint a{0x7F000002u, 40000};

} // namespace

TEST(EchoBudget, BurstThenRateThenRefillNeverBeyondTheBurst) {
    reflection_budget budget(per_source(100, 10, 16)); // 100 per second, 10 at once
    EXPECT_EQ(granted(&budget, a, 50, 1000000), 10);
    EXPECT_EQ(granted(&budget, a, 50, 1050000), 5) << "50 ms at 100/s";
    EXPECT_EQ(granted(&budget, a, 50, 60000000), 10);
}

TEST(EchoBudget, ASourceIsAnAddressAndAPort) {
    reflection_budget budget(per_source(100, 10, 16));
    EXPECT_EQ(granted(&budget, a, 1000, 1000000), 10);
    EXPECT_EQ(budget.charge(a, 36, 1000000), drop_reason::source_rate);
    EXPECT_EQ(granted(&budget, endpoint{a.address, 40001}, 1, 1000000), 1);
    EXPECT_EQ(granted(&budget, endpoint{0x7F000003u, 40000}, 1, 1000000), 1);
}

TEST(EchoBudget, ByteBudgetCapsWhatOneVictimIsSentYetPassesTheLargestEcho) {
    budget_limits limits;
    limits.source_bytes_per_s = 100000;
    limits.largest_datagram_bytes = wire_bytes(65507); // above a tenth of the rate
    limits.max_sources = 16;
    reflection_budget budget(limits);
    uint64_t sent = 0;
    // A forged source asks for 65,535-byte echoes for 3 s, a thousand a second.
    for (uint64_t t = 0; t <= 3000; ++t) {
        if (budget.charge(a, wire_bytes(65507), 1000000 + t * 1000) == drop_reason::none) {
            sent += wire_bytes(65507);
        }
    }
    EXPECT_GE(sent, 3 * 100000u);
    EXPECT_LE(sent, wire_bytes(65507) + 3 * size_t{100000});
}

TEST(EchoBudget, TotalsBoundEveryoneTogether) {
    budget_limits limits;
    limits.total_datagrams_per_s = 1000; // a tenth: 100 at once
    limits.total_bytes_per_s = 1e9;
    limits.largest_datagram_bytes = 1500;
    reflection_budget budget(limits);
    int count = 0;
    for (uint16_t port = 1024; port < 1024 + 500; ++port) {
        count += granted(&budget, endpoint{a.address, port}, 1, 1000000);
    }
    EXPECT_EQ(count, 100);
    EXPECT_EQ(budget.charge(endpoint{9, 9999}, 36, 1000000), drop_reason::total_rate);
}

TEST(EchoBudget, AFullTableForgetsTheLeastRecentlySeenSoANewSourceIsAlwaysServed) {
    reflection_budget budget(per_source(100, 10, 4));
    const endpoint flooder{1, 5000};
    EXPECT_EQ(granted(&budget, flooder, 100, 1000000), 10);
    for (uint32_t s = 2; s < 200; ++s) {
        // Each new source gets an entry; the flooder stays because it keeps sending.
        EXPECT_EQ(granted(&budget, endpoint{s, 5000}, 1, 1000000), 1) << s;
        EXPECT_EQ(granted(&budget, flooder, 1, 1000000), 0) << "its bucket stays empty";
        ASSERT_LE(budget.sources(), 4u);
    }
}

// The lock-out attack with the defaults: 4,200 forged sources send 45,000
// datagrams a second while a new client sends one every 10 ms.
TEST(EchoBudget, DefaultsServeANewClientThroughAManySourceFlood) {
    reflection_budget budget(default_config().budget);
    const endpoint client{0x0A000001u, 50000};
    int answered = 0;
    uint32_t forged = 0;
    for (uint64_t us = 0; us < 1000000; us += 1000) {
        for (int i = 0; i < 45; ++i) {
            budget.charge(endpoint{0xC6120000u + forged % 4200, 40000}, 36, 5000000 + us);
            ++forged;
        }
        if (us % 10000 == 0) {
            answered += budget.charge(client, 36, 5000000 + us) == drop_reason::none;
        }
    }
    EXPECT_EQ(answered, 100);
    EXPECT_LE(budget.sources(), default_max_sources);
}

TEST(EchoBudget, ZeroRatesMeanNoLimitAndNoTable) {
    reflection_budget budget(per_source(0, 1, 1));
    for (uint32_t i = 0; i < 10000; ++i) {
        ASSERT_EQ(budget.charge(endpoint{i, 2000}, 36, 0), drop_reason::none);
    }
    EXPECT_EQ(budget.sources(), 0u);
}

TEST(EchoBudget, AVictimNamedWithManyPortsGetsAFewSourcesWorthOfBytes) {
    budget_limits limits = default_config().budget;
    limits.total_bytes_per_s = 0;
    limits.total_datagrams_per_s = 0;
    reflection_budget budget(limits);
    uint64_t sent = 0;
    int refused_by_address = 0;
    // 2 s of forged 1472-byte datagrams "from" 100 ports of one address, 10,000 a second.
    for (uint64_t i = 0; i < 20000; ++i) {
        endpoint victim{0xC6336401u, static_cast<uint16_t>(40000 + i % 100)};
        drop_reason verdict = budget.charge(victim, wire_bytes(1472), 1000000 + i * 100);
        sent += verdict == drop_reason::none ? wire_bytes(1472) : 0;
        refused_by_address += verdict == drop_reason::address_bytes;
    }
    const double per_address = address_byte_share * default_source_bytes;
    const double got = static_cast<double>(sent);
    EXPECT_LE(got, per_address * 2 + per_address / 10 + 1500);
    EXPECT_GE(got, per_address * 2);
    EXPECT_GT(refused_by_address, 0);
}

TEST(EchoBudget, AFloodNamingAProbersAddressWithRandomPortsCostsTheProberAtMostItsFirstProbe) {
    // 2 s of forged 8-byte datagrams "from" random ports of the prober's
    // address, at each rate, while the prober sends 5 probes a millisecond
    // apart and rests 5 ms, from one port (as a sorvane run does).
    const endpoint prober{0x0A000001u, 50000};
    for (int flood_per_s : {20000, 40000, 60000}) {
        budget_limits limits = default_config().budget;
        limits.total_datagrams_per_s = 0; // a flood this size would spend it for everyone
        reflection_budget budget(limits);
        uint32_t random = 18;
        uint64_t flood_sent = 0;
        int probes = 0, answered = 0;
        const uint64_t step_us = 1000000 / static_cast<uint64_t>(flood_per_s);
        for (uint64_t us = 0; us < 2000000; us += step_us) {
            random = random * 1664525u + 1013904223u;
            auto port = static_cast<uint16_t>(1024 + (random >> 8) % 64512);
            flood_sent += budget.charge(endpoint{prober.address, port}, 36, 5000000 + us) ==
                          drop_reason::none;
            bool probe_due = us % 10000 < 5000 && us / 1000 != (us + step_us) / 1000;
            if (probe_due) {
                ++probes;
                answered += budget.charge(prober, 36, 5000000 + us) == drop_reason::none;
            }
        }
        EXPECT_GE(answered, probes - 1)
            << flood_per_s << " a second: " << answered << " of " << probes;
        // The address still gets no more than its four sources' worth.
        const double per_address = address_byte_share * default_source_bytes;
        EXPECT_LE(static_cast<double>((flood_sent + static_cast<uint64_t>(answered)) * 36),
                  per_address * 2 + per_address / 10 + 1500)
            << flood_per_s;
    }
}

TEST(EchoBudget, AnIpv6VictimIsCountedByItsPrefixNotByItsAddresses) {
    // 2 s of forged 1472-byte datagrams, 10,000 a second, "from" a new
    // address and port each time; how many prefixes' worth gets through.
    const struct {
        const char* name;
        unsigned prefix_bits;
        int prefixes_named;     // /64s the addresses are spread over
        uint32_t prefix_stride; // how the /64s differ: in the 4th group (a /48 apart) or 3rd
        double budgets_expected;
    } cases[] = {
        {"one /64, many addresses", 64, 1, 0, 1},
        {"two /64s", 64, 2, 1, 2},
        {"a /48's /64s, counted by /48", 48, 8, 1, 1},
        {"/64s of two /48s, counted by /48", 48, 2, 0x10000, 2},
        {"every address its own (/128)", 128, 1, 0, 0},
    };
    for (const auto& c : cases) {
        budget_limits limits = default_config().budget;
        limits.total_bytes_per_s = 0;
        limits.total_datagrams_per_s = 0;
        limits.ipv6_prefix_bits = c.prefix_bits;
        reflection_budget budget(limits);
        ip_address victim = addr("2001:db8:7::");
        uint64_t sent = 0;
        uint32_t random = 7;
        for (uint64_t i = 0; i < 20000; ++i) {
            random = random * 1664525u + 1013904223u;
            ip_address forged = victim;
            const uint32_t prefix = static_cast<uint32_t>(i % c.prefixes_named) * c.prefix_stride;
            forged.bytes[4] = static_cast<uint8_t>(prefix >> 24);
            forged.bytes[5] = static_cast<uint8_t>(prefix >> 16);
            forged.bytes[6] = static_cast<uint8_t>(prefix >> 8);
            forged.bytes[7] = static_cast<uint8_t>(prefix);
            for (int b = 8; b < 16; ++b) {
                forged.bytes[b] = static_cast<uint8_t>(random >> (b % 4 * 8));
            }
            const endpoint from{forged, static_cast<uint16_t>(1024 + random % 60000)};
            const size_t bytes = wire_bytes(1472, from.address);
            sent += budget.charge(from, bytes, 1000000 + i * 100) == drop_reason::none ? bytes : 0;
        }
        const double per_address = address_byte_share * default_source_bytes;
        const double got = static_cast<double>(sent);
        if (c.budgets_expected == 0) {
            // Each new address a budget of its own: nearly all of it passes.
            EXPECT_GT(got, 10 * per_address * 2) << c.name;
            continue;
        }
        // New sources, none regular, draw on the shared half of each budget.
        const double bound = c.budgets_expected * (per_address * 2 + per_address / 10 + 1600);
        EXPECT_LE(got, bound) << c.name;
        EXPECT_GE(got, c.budgets_expected * per_address * 0.9) << c.name;
    }
}

TEST(EchoBudget, Ipv6EchoesCountTheirLongerHeaderAndTheLargestStillPasses) {
    EXPECT_EQ(wire_bytes(100, addr("2001:db8::1")), wire_bytes(100) + 20);
    EXPECT_EQ(wire_bytes(100, addr("192.0.2.1")), wire_bytes(100));
    budget_limits limits = default_config().budget;
    limits.source_bytes_per_s = 1000; // far below one largest datagram a second
    limits.largest_datagram_bytes = wire_bytes(65507);
    reflection_budget budget(limits);
    const endpoint source{addr("2001:db8::1"), 40000};
    EXPECT_EQ(budget.charge(source, wire_bytes(65507, source.address), 1000000), drop_reason::none)
        << "a bucket holds one largest IPv6 echo";
}

// Each table of state per source (the foreign limit, the stamp check, the
// exchange limit, the budget) keys on the whole IPv6 address and its link:
// a source that spent its allowance leaves one that differs in any part of
// its address untouched. (A key of 32 or 64 bits would merge some pair.)
TEST(EchoTables, Ipv6SourcesThatDifferAnywhereAreApartInEveryCheck) {
    const struct {
        const char* spent;
        const char* other;
    } pairs[] = {
        {"2001:db8::1", "2001:db8::3"},       // the last bits
        {"2001:db8::1", "2001:db9::1"},       // the first half
        {"2001:db8::1", "2001:db8::1:0:0:1"}, // the middle
        {"2001:db8::1", "3001:db8::1"},       // the first byte
        {"fe80::1%2", "fe80::1%3"},           // the link
    };
    const uint8_t other_bytes[3] = {'a', 'b', 'c'};
    const auto probe_with = [](uint32_t stamp, uint8_t* bytes) {
        const uint32_t fields[2] = {probe_magic, stamp};
        for (size_t i = 0; i < 8; ++i) {
            bytes[i] = static_cast<uint8_t>(fields[i / 4] >> (8 * (i % 4)));
        }
    };
    const struct {
        const char* name;
        std::function<void(config*)> tune;
        // Sends from `from` until refused; returns the refusal.
        std::function<drop_reason(datagram_decision*, const endpoint&, const endpoint&)> spend;
        drop_reason expected;
    } checks[] = {
        {"foreign limit", [](config* c) { c->foreign_limit = 2; },
         [&](datagram_decision* d, const endpoint& from, const endpoint& to) {
             drop_reason last = drop_reason::none;
             for (uint8_t i = 0; i < 3; ++i) {
                 const uint8_t data[2] = {other_bytes[i], i};
                 last = d->decide(from, to, data, sizeof data, 1000000);
             }
             return last;
         },
         drop_reason::foreign_limit},
        {"stamp check", [](config*) {},
         [&](datagram_decision* d, const endpoint& from, const endpoint& to) {
             drop_reason last = drop_reason::none;
             for (uint32_t i = 0; i < 3; ++i) {
                 uint8_t data[8];
                 probe_with(i * 300000000u, data); // three clocks that agree with none
                 last = d->decide(from, to, data, sizeof data, 1000000);
             }
             return last;
         },
         drop_reason::stamp_drift},
        {"exchange limit", [](config* c) { c->exchange_limit_s = 1; },
         [&](datagram_decision* d, const endpoint& from, const endpoint& to) {
             drop_reason last = drop_reason::none;
             for (uint32_t i = 0; i <= 12; ++i) { // 1.2 s of a probe every 0.1 s, on its clock
                 uint8_t data[8];
                 probe_with(i * 100000u, data);
                 last = d->decide(from, to, data, sizeof data, 1000000 + i * 100000u);
             }
             return last;
         },
         drop_reason::exchange_limit},
        {"source rate",
         [](config* c) {
             c->budget.source_datagrams_per_s = 1;
             c->budget.source_datagram_burst = 1;
         },
         [&](datagram_decision* d, const endpoint& from, const endpoint& to) {
             uint8_t data[8];
             probe_with(0, data);
             d->decide(from, to, data, sizeof data, 1000000);
             probe_with(1, data);
             return d->decide(from, to, data, sizeof data, 1000001);
         },
         drop_reason::source_rate},
    };
    for (const auto& check : checks) {
        for (const auto& pair : pairs) {
            config settings = default_config();
            check.tune(&settings);
            datagram_decision decision(settings, 8);
            const endpoint to{addr("2001:db8::ff"), 7007};
            const endpoint spent{addr(pair.spent), 40000};
            const endpoint other{addr(pair.other), 40000};
            ASSERT_EQ(check.spend(&decision, spent, to), check.expected)
                << check.name << ": " << pair.spent;
            uint8_t data[8];
            probe_with(5, data);
            const uint8_t foreign[2] = {'z', 'z'};
            EXPECT_EQ(decision.decide(
                          other, to, check.expected == drop_reason::foreign_limit ? foreign : data,
                          check.expected == drop_reason::foreign_limit ? 2 : 8, 1000002),
                      drop_reason::none)
                << check.name << ": " << pair.other << " after " << pair.spent;
        }
    }
}
