// Loops that one forged datagram starts between the responder and another
// echo service, played out on the clock: the memory of echoes sent ends a
// loop with a service that returns the bytes unchanged, the foreign limit
// one with a service that alters them (the exchange limit one that keeps a
// probe's shape). And what each costs clients that send on their own.
#include "echo_exchange.h"
#include "echo_foreign.h"
#include "echo_options.h"
#include "echo_recent.h"

#include "echo_test_address.h"
#include "engine/probe_datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

using namespace echo;

namespace {

constexpr uint64_t second = 1000000;

recent_limits defaults_for(double memory_s) {
    return recent_limits{std::min<uint64_t>(750000, static_cast<uint64_t>(memory_s * 1e6)),
                         static_cast<uint64_t>(memory_s * 1e6), 9};
}

const endpoint peer{0x7F000034u, 17003}; // 127.0.0.52
const endpoint local{0x7F000032u, 17001};
const uint8_t forged[8] = {'p', 'i', 'n', 'g', '-', 'p', 'o', 'n'};

// A service `round_trip_us` away that returns every echo unchanged: how many
// echoes this side sends in `horizon_us`, and whether the loop was over by then.
struct loop_outcome {
    int echoes;
    bool ended;
};

loop_outcome byte_for_byte_loop(recent_echoes* recent, uint64_t round_trip_us,
                                uint64_t horizon_us) {
    uint64_t now = 1000 * second;
    const uint64_t end = now + horizon_us;
    int echoes = 0;
    // The forged datagram arrives first; every echo comes back a round trip later.
    while (now < end) {
        if (recent->came_back(peer, local, forged, sizeof forged, now)) {
            return {echoes, true};
        }
        recent->remember(peer, local, forged, sizeof forged, now);
        ++echoes;
        now += round_trip_us;
    }
    return {echoes, false};
}

TEST(EchoLoops, AServiceThatReturnsTheBytesUnchangedGetsAtMostTenEchoesNearOrFar) {
    const struct {
        uint64_t round_trip_us;
        int most_echoes;
    } rows[] = {
        {10000, 1},                  // within 750 ms: the first return is not answered
        {700000, 1},   {800000, 10}, // beyond: nine returns answered, the tenth not
        {1500000, 10}, {2000000, 10}, {2400000, 10},
    };
    for (const auto& row : rows) {
        recent_echoes recent(8, defaults_for(default_loop_memory_s));
        loop_outcome loop = byte_for_byte_loop(&recent, row.round_trip_us, 60 * second);
        EXPECT_TRUE(loop.ended) << row.round_trip_us << " us away";
        EXPECT_LE(loop.echoes, row.most_echoes) << row.round_trip_us << " us away";
    }
    // Beyond the memory the bytes say nothing; the exchange limit ends such a loop.
    recent_echoes recent(8, defaults_for(default_loop_memory_s));
    EXPECT_FALSE(byte_for_byte_loop(&recent, 3 * second, 60 * second).ended);
}

TEST(EchoLoops, TheMemoryCostsAClientRepeatingItsBytesEverySecondTwoEchoesInTwelve) {
    // One hour of the same 8 bytes every second from one port: within
    // 2.5 s each is a return of the last echo. 10 answered, 2 not, again.
    const struct {
        double memory_s;
        int answered;
    } rows[] = {{default_loop_memory_s, 3000}, {0.75, 3600}};
    for (const auto& row : rows) {
        recent_echoes recent(8, defaults_for(row.memory_s));
        int answered = 0;
        for (uint64_t t = 0; t < 3600; ++t) {
            uint64_t now = (1000 + t) * second;
            if (!recent.came_back(peer, local, forged, sizeof forged, now)) {
                recent.remember(peer, local, forged, sizeof forged, now);
                ++answered;
            }
        }
        EXPECT_EQ(answered, row.answered) << "--loop-memory " << row.memory_s;
    }
}

// A service `round_trip_us` away that answers every echo with other bytes,
// with `copies` forged datagrams travelling at once (spread over a round
// trip), each datagram let through or not by `answers(now)`: the echoes
// sent until the loop ends, or -1 when it has not ended after `horizon_us`;
// last_echo_us receives how long after the first datagram the last echo went.
template <typename Rule>
long altering_loop(Rule answers, uint64_t round_trip_us, int copies, uint64_t horizon_us,
                   uint64_t* last_echo_us = nullptr) {
    const uint64_t start = 1000 * second;
    std::vector<uint64_t> due;
    for (int i = 0; i < copies; ++i) {
        due.push_back(start +
                      round_trip_us * static_cast<uint64_t>(i) / static_cast<uint64_t>(copies));
    }
    const uint64_t end = due[0] + horizon_us;
    long echoes = 0;
    for (;;) {
        if (due.empty()) {
            return echoes;
        }
        size_t next = 0;
        for (size_t i = 1; i < due.size(); ++i) {
            next = due[i] < due[next] ? i : next;
        }
        if (due[next] >= end) {
            return -1;
        }
        if (answers(due[next])) {
            ++echoes;
            if (last_echo_us != nullptr) {
                *last_echo_us = due[next] - start;
            }
            due[next] += round_trip_us; // it comes back, altered
        } else {
            due.erase(due.begin() + static_cast<long>(next)); // dropped: that copy is gone
        }
    }
}

long altering_loop(exchange_limit* limit, uint64_t round_trip_us, int copies, uint64_t horizon_us) {
    return altering_loop([limit](uint64_t now) { return limit->allows(peer, now); }, round_trip_us,
                         copies, horizon_us);
}

TEST(EchoLoops, AServiceThatAltersItsEchoesIsCutOffAfterTheExchangeLimit) {
    const uint64_t lifetime = static_cast<uint64_t>(default_exchange_limit_s * 1e6);
    const uint64_t pause = static_cast<uint64_t>(exchange_pause_s * 1e6);
    const struct {
        uint64_t round_trip_us;
        int copies;
    } rows[] = {{10000, 1}, {1000000, 1}, {2000000, 1}, {1000000, 200}, {4900000, 3}};
    for (const auto& row : rows) {
        exchange_limit limit(lifetime, pause, 16384);
        long echoes = altering_loop(&limit, row.round_trip_us, row.copies, 2 * lifetime);
        ASSERT_GE(echoes, 0) << row.round_trip_us << " us away, " << row.copies
                             << " copies: the loop outlived the limit";
        // Every copy is answered at most once per round trip while the limit lasts.
        long most =
            static_cast<long>(row.copies) * static_cast<long>(lifetime / row.round_trip_us + 2);
        EXPECT_LE(echoes, most) << row.round_trip_us << " us away, " << row.copies << " copies";
    }
}

TEST(EchoLoops, TheExchangeLimitSparesAProberRunAndCostsASteadyClientOnePauseInEach) {
    const uint64_t lifetime = static_cast<uint64_t>(default_exchange_limit_s * 1e6);
    const uint64_t pause = static_cast<uint64_t>(exchange_pause_s * 1e6);
    // A 1,000-round run at 10 targets on this responder, from one port:
    // 5 probes 1 ms apart and 5 ms of rest, per target, for 50 s.
    exchange_limit limit(lifetime, pause, 16384);
    uint64_t now = 1000 * second;
    int refused = 0;
    for (int round = 0; round < 1000 * 5; ++round) {
        for (int probe = 0; probe < 5; ++probe) {
            refused += limit.allows(peer, now) ? 0 : 1;
            now += 1000;
        }
        now += 5000;
    }
    EXPECT_EQ(refused, 0);
    // The same bytes every second for an hour: each exchange lasts the
    // limit and then sits out the pause, about 60 of 3,600 datagrams.
    exchange_limit steady(lifetime, pause, 16384);
    refused = 0;
    for (uint64_t t = 0; t < 3600; ++t) {
        refused += steady.allows(peer, (1000 + t) * second) ? 0 : 1;
    }
    EXPECT_GT(refused, 0);
    EXPECT_LE(refused, 60);
    // A pause as long as the limit's own starts a fresh exchange.
    exchange_limit resting(lifetime, pause, 16384);
    for (uint64_t t = 0; t < 3600; t += 200) {
        for (uint64_t s = 0; s < 100; ++s) {
            ASSERT_TRUE(resting.allows(peer, (1000 + t + s) * second)) << t + s;
        }
    }
}

const uint64_t quiet = static_cast<uint64_t>(foreign_quiet_s * 1e6);

TEST(EchoLoops, OnlyAnEightByteDatagramWithTheMagicIsAProbe) {
    const struct {
        std::vector<uint8_t> bytes;
        bool probe;
    } rows[] = {
        {{0x46, 0x18, 0, 0, 1, 2, 3, 4}, true}, // 6214, little-endian, and a stamp
        {{0x46, 0x18, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        {{0, 0, 0x18, 0x46, 1, 2, 3, 4}, false}, // big-endian
        {{0x47, 0x18, 0, 0, 1, 2, 3, 4}, false},
        {{0x46, 0x18, 0, 0, 1, 2, 3}, false},
        {{0x46, 0x18, 0, 0, 1, 2, 3, 4, 5}, false},
        {{}, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_probe(row.bytes.data(), row.bytes.size()), row.probe) << row.bytes.size();
        // The library reads the magic the same way.
        if (row.bytes.size() == probe_size) {
            EXPECT_EQ(read_probe(row.bytes.data()).magic == PROBE_MAGIC, row.probe);
        }
    }
    // The responder's notion of a probe is the library's.
    EXPECT_EQ(probe_magic, PROBE_MAGIC);
    EXPECT_EQ(probe_size, static_cast<size_t>(PROBE_DATAGRAM_SIZE));
}

TEST(EchoLoops, AServiceThatAltersItsEchoesGetsAtMostTheForeignLimitAndNoneAfter) {
    // One forged datagram, or 200 at once, with a reflector near or far
    // (30 s: beyond the quiet period, still the limit in all).
    const struct {
        uint64_t round_trip_us;
        int copies;
    } rows[] = {{10000, 1},   {100000, 1},    {1000000, 1},   {2000000, 1},
                {10000, 200}, {1000000, 200}, {2000000, 200}, {30000000, 3}};
    for (const auto& row : rows) {
        foreign_limit limit(default_foreign_limit, quiet, 16384);
        uint64_t last_echo = 0;
        long echoes = altering_loop([&limit](uint64_t now) { return limit.allows(peer, now); },
                                    row.round_trip_us, row.copies, 600 * second, &last_echo);
        ASSERT_GE(echoes, 0) << row.round_trip_us << " us away, " << row.copies
                             << " copies: the loop outlived ten minutes";
        // Every copy comes from the one source the forged datagrams named.
        EXPECT_LE(echoes, static_cast<long>(default_foreign_limit))
            << row.round_trip_us << " us away, " << row.copies << " copies";
        if (row.round_trip_us <= 2 * second) {
            EXPECT_LT(last_echo, 60 * second) << row.round_trip_us << " us away";
        }
    }
    // A forged probe that the reflector turns into something else: one echo
    // as a probe, then it is foreign: within 20 all the same.
    foreign_limit limit(default_foreign_limit, quiet, 16384);
    bool first = true;
    long echoes = altering_loop(
        [&](uint64_t now) {
            bool probe = first;
            first = false;
            return probe || limit.allows(peer, now);
        },
        10000, 1, 600 * second);
    EXPECT_EQ(echoes, static_cast<long>(default_foreign_limit) + 1);
}

TEST(EchoLoops, AFreshForeignAllowanceComesAQuietPeriodAfterTheLastEchoAnswered) {
    // Refused datagrams do not hold the count: a client refused every second
    // is answered again a quiet period after its last echo.
    foreign_limit limit(4, quiet, 16384);
    const uint64_t t0 = 1000 * second;
    for (uint64_t s = 0; s < 4; ++s) {
        ASSERT_TRUE(limit.allows(peer, t0 + s * second));
    }
    const uint64_t last = t0 + 3 * second;
    for (uint64_t t = t0 + 4 * second; t < last + quiet; t += second) {
        ASSERT_FALSE(limit.allows(peer, t)) << (t - t0) / second;
    }
    EXPECT_FALSE(limit.allows(peer, last + quiet - 1));
    EXPECT_TRUE(limit.allows(peer, last + quiet));
    // Other sources (another port of the address too) have their own count.
    EXPECT_TRUE(limit.allows(endpoint{peer.address, static_cast<uint16_t>(peer.port + 1)},
                             last + quiet - 1));
    // 0: no limit.
    foreign_limit none(0, quiet, 16384);
    for (uint64_t t = 0; t < 10000; ++t) {
        ASSERT_TRUE(none.allows(peer, t0 + t * 10000));
    }
}

// What the responder's rules, in its order, answer of a client that sends
// every second for an hour from one port: the same bytes each time, or
// bytes of its own each time (a counter).
int answered_in_an_hour(bool same_bytes, uint32_t foreign_allowance) {
    recent_echoes recent(8, defaults_for(default_loop_memory_s));
    foreign_limit foreign(foreign_allowance, quiet, 16384);
    exchange_limit exchanges(static_cast<uint64_t>(default_exchange_limit_s * 1e6),
                             static_cast<uint64_t>(exchange_pause_s * 1e6), 16384);
    int answered = 0;
    for (uint64_t t = 0; t < 3600; ++t) {
        uint64_t now = (1000 + t) * second;
        uint8_t bytes[sizeof forged];
        std::copy(forged, forged + sizeof forged, bytes);
        if (!same_bytes) {
            bytes[0] = static_cast<uint8_t>(t);
            bytes[1] = static_cast<uint8_t>(t >> 8);
        }
        if (recent.came_back(peer, local, bytes, sizeof bytes, now) || !foreign.allows(peer, now) ||
            !exchanges.allows(peer, now)) {
            continue;
        }
        recent.remember(peer, local, bytes, sizeof bytes, now);
        ++answered;
    }
    return answered;
}

TEST(EchoLoops, TheForeignLimitCostsAClientOfAnotherKindSendingEverySecond) {
    // 16 answered, then none for 60 s after the last of them: 16 in each
    // 75 s (48 times in the hour) with bytes of its own; with the same bytes
    // the memory's 2 of every 12 stretch each 16 over 19 s.
    const int own = answered_in_an_hour(false, default_foreign_limit);
    const int same = answered_in_an_hour(true, default_foreign_limit);
    const int own_unlimited = answered_in_an_hour(false, 0);
    const int same_unlimited = answered_in_an_hour(true, 0);
    std::printf("a client sending every second for an hour from one port, of 3600 answered: "
                "--foreign-limit %u: %d with bytes of its own, %d with the same bytes; "
                "--foreign-limit 0: %d and %d\n",
                default_foreign_limit, own, same, own_unlimited, same_unlimited);
    EXPECT_EQ(own, 48 * 16);
    EXPECT_GE(same, 600);
    EXPECT_LT(same, own);
    // --foreign-limit 0: only the memory of echoes and the exchange limit.
    EXPECT_GE(same_unlimited, 3000 - 60);
    EXPECT_GE(own_unlimited, 3600 - 60);
}

TEST(EchoLoops, AZeroLimitAnswersEveryExchange) {
    exchange_limit none(0, 5 * second, 16384);
    for (uint64_t t = 0; t < 100000; ++t) {
        ASSERT_TRUE(none.allows(peer, 1000 * second + t * 10000));
    }
}

} // namespace
