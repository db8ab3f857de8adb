// Loops that one forged datagram starts between the responder and another
// echo service, played out on the clock: the memory of echoes sent ends a
// loop with a service that returns the bytes unchanged, the foreign limit
// one with a service that alters them, the stamp check one that keeps a
// probe's shape and rewrites its stamp (the exchange limit the rest). And what each costs clients
// that send on their own.
#include "cli/echo_options.h"
#include "decision/echo_drift.h"
#include "decision/echo_exchange.h"
#include "decision/echo_foreign.h"
#include "decision/echo_recent.h"

#include "echo_test_address.h"
#include "engine/probe_datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

using namespace echo;

namespace {

constexpr uint64_t second = 1000000;

recent_limits defaults_for(double memory_s) {
    return recent_limits{std::min<uint64_t>(recent_near_us, static_cast<uint64_t>(memory_s * 1e6)),
                         static_cast<uint64_t>(memory_s * 1e6), recent_far_returns};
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
        {10000, 1},                 // within 250 ms: the first return is not answered
        {200000, 1},  {300000, 10}, // beyond: nine returns answered, the tenth not
        {800000, 10}, {1500000, 10}, {2000000, 10}, {2400000, 10},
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

// A client of another kind: a person typing "hello" into a UDP terminal
// three times, a third of a second apart, from one port. The foreign limit
// and the memory of echoes both let all three through.
TEST(EchoLoops, APersonTypingTheSameLineThreeTimesGetsEveryEcho) {
    recent_echoes recent(8, defaults_for(default_loop_memory_s));
    foreign_limit foreign(default_foreign_limit, static_cast<uint64_t>(foreign_quiet_s * 1e6),
                          16384);
    const uint8_t hello[6] = {'h', 'e', 'l', 'l', 'o', '\n'};
    int echoes = 0;
    for (uint64_t t = 1000 * second; t < 1000 * second + 900000; t += 300000) {
        if (!recent.came_back(peer, local, hello, sizeof hello, t) && foreign.allows(peer, t)) {
            recent.remember(peer, local, hello, sizeof hello, t);
            ++echoes;
        }
    }
    EXPECT_EQ(echoes, 3);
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

// Loops with a reflector that keeps a forged probe's shape and rewrites its
// stamp, and prober streams, judged by the stamp check on the clock.
const uint64_t drift_bound = static_cast<uint64_t>(default_stamp_drift_s * 1e6);
const uint64_t drift_quiet = static_cast<uint64_t>(stamp_quiet_s * 1e6);

// What the reflector writes into bytes 4-7 of the probe it returns: from the
// stamp it got, the echo's number and the time it sends it back.
using rewrite = std::function<uint32_t(uint32_t stamp, uint32_t n, uint64_t now_us)>;

// `copies` forged probes (stamp 0x5EED0000, spread over a round trip) loop
// between `local` and a reflector `round_trip_us` away: the echoes sent
// until the loop ends, or -1 when it goes on after `horizon_us`.
long stamp_loop(stamp_drift* check, const rewrite& alter, uint64_t round_trip_us, int copies,
                uint64_t horizon_us) {
    struct copy {
        uint64_t due;
        uint32_t stamp;
        uint32_t returns;
    };
    const uint64_t start = 1000 * second;
    std::vector<copy> travelling;
    for (int i = 0; i < copies; ++i) {
        travelling.push_back(
            {start + round_trip_us * static_cast<uint64_t>(i) / static_cast<uint64_t>(copies),
             0x5EED0000u, 0});
    }
    long echoes = 0;
    while (!travelling.empty()) {
        auto next = std::min_element(travelling.begin(), travelling.end(),
                                     [](const copy& a, const copy& b) { return a.due < b.due; });
        if (next->due >= start + horizon_us) {
            return -1;
        }
        if (!check->allows(peer, local, next->stamp, next->due)) {
            travelling.erase(next); // not answered: that copy is gone
            continue;
        }
        ++echoes;
        // This side returns the bytes as they came; the reflector alters them.
        next->due += round_trip_us;
        next->stamp = alter(next->stamp, ++next->returns, next->due);
    }
    return echoes;
}

TEST(EchoLoops, AReflectorThatRewritesAProbesStampIsCutOffWhenTheStampDrifts) {
    std::mt19937 draw(7);
    const rewrite increment = [](uint32_t s, uint32_t, uint64_t) { return s + 1; };
    const rewrite flip_low_bit = [](uint32_t s, uint32_t, uint64_t) { return s ^ 1u; };
    const rewrite flip_all = [](uint32_t s, uint32_t, uint64_t) { return ~s; };
    const rewrite counter = [](uint32_t, uint32_t n, uint64_t) { return n; };
    const rewrite millisecond_clock = [](uint32_t, uint32_t, uint64_t now) {
        return static_cast<uint32_t>(now / 1000);
    };
    const rewrite random_stamp = [&draw](uint32_t, uint32_t, uint64_t) { return draw(); };
    const struct {
        const char* kind;
        const rewrite* alter;
        uint64_t round_trip_us;
        int copies;
        long most_echoes; // about the bound over the round trip
    } rows[] = {
        {"increment", &increment, 10000, 1, 202},
        {"increment", &increment, 100000, 1, 22},
        {"increment", &increment, 900000, 1, 4},
        {"increment", &increment, 10000, 200, 200 * 202},
        {"low bit flipped", &flip_low_bit, 10000, 1, 202},
        // Two lines in turn, each kept until it falls 2 s behind.
        {"all bits flipped", &flip_all, 10000, 1, 202},
        {"counter", &counter, 50000, 1, 42},
        {"millisecond clock", &millisecond_clock, 10000, 1, 202},
        {"random", &random_stamp, 10000, 1, 2},
        {"random", &random_stamp, 500000, 1, 2},
        {"random", &random_stamp, 10000, 200, 200 * 2},
    };
    for (const auto& row : rows) {
        stamp_drift check(drift_bound, drift_quiet, 16384);
        long echoes = stamp_loop(&check, *row.alter, row.round_trip_us, row.copies, 60 * second);
        ASSERT_GE(echoes, 0) << row.kind << ", " << row.round_trip_us
                             << " us away: the loop outlived 60 s";
        EXPECT_LE(echoes, row.most_echoes) << row.kind << ", " << row.round_trip_us << " us away";
        std::printf("stamp rewritten (%s, %d copies), %llu ms away: %ld echoes\n", row.kind,
                    row.copies, static_cast<unsigned long long>(row.round_trip_us / 1000), echoes);
    }
    // What the check leaves to the exchange limit: a reflector that writes a
    // microsecond clock (its stamps keep time; the forged one may be out of
    // step, as the first probe of a prober may be a forged one), and one a
    // second or more away (every return finds the stream quiet, and starts
    // it afresh).
    const rewrite microsecond_clock = [](uint32_t, uint32_t, uint64_t now) {
        return static_cast<uint32_t>(now + 12345);
    };
    stamp_drift keeps_time(drift_bound, drift_quiet, 16384);
    EXPECT_EQ(stamp_loop(&keeps_time, microsecond_clock, 10000, 1, 60 * second), -1);
    stamp_drift far(drift_bound, drift_quiet, 16384);
    EXPECT_EQ(stamp_loop(&far, increment, 1000000, 1, 60 * second), -1);
    stamp_drift off(0, drift_quiet, 16384);
    EXPECT_EQ(stamp_loop(&off, increment, 10000, 1, 60 * second), -1);
}

// One prober run as the responder sees it: `rounds` rounds of 5 probes 1 ms
// apart and 5 ms of rest, stamped with the prober's microsecond clock (which
// runs `skew_ppm` fast) plus `offset`, each arriving after `delay_us` plus up
// to `jitter_us` more (so they come out of order), one in `duplicate_every`
// twice (the copy delayed on its own).
struct prober_path {
    uint64_t delay_us;
    uint64_t jitter_us;
    int duplicate_every; // 0: none
    double skew_ppm;
};

struct arrival {
    uint64_t at;
    endpoint listener;
    uint32_t stamp;
    bool forged = false;
};

void prober_run(std::vector<arrival>* arrivals, const endpoint& listener, uint64_t start_us,
                uint32_t offset, int rounds, const prober_path& path, std::mt19937* draw) {
    std::uniform_int_distribution<uint64_t> jitter(0, path.jitter_us);
    uint64_t sent = 0; // since the run began
    int n = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int probe = 0; probe < 5; ++probe, sent += 1000, ++n) {
            const auto clock =
                static_cast<uint64_t>(static_cast<double>(sent) * (1 + path.skew_ppm * 1e-6));
            const uint32_t stamp = static_cast<uint32_t>(clock) + offset;
            const int copies = path.duplicate_every > 0 && n % path.duplicate_every == 0 ? 2 : 1;
            for (int c = 0; c < copies; ++c) {
                arrivals->push_back(
                    {start_us + sent + path.delay_us + jitter(*draw), listener, stamp});
            }
        }
        sent += 5000;
    }
}

// The probes of `arrivals` (from `peer`) refused, judged in the order they arrive.
int refused(stamp_drift* check, std::vector<arrival> arrivals) {
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const arrival& a, const arrival& b) { return a.at < b.at; });
    int count = 0;
    for (const arrival& a : arrivals) {
        count += check->allows(peer, a.listener, a.stamp, a.at) ? 0 : 1;
    }
    return count;
}

TEST(EchoLoops, TheStampCheckCostsAProberNothingOnAJitteryPath) {
    const prober_path paths[] = {
        {200, 0, 0, 0},            // loopback
        {20000, 5000, 0, 100},     // a near endpoint, a clock 100 ppm fast
        {80000, 300000, 20, -200}, // jitter of hundreds of ms, duplicates
        {150000, 1900000, 7, 0},   // jitter just within the bound
        {10000, 1000, 1, 0},       // every probe twice
    };
    std::mt19937 draw(11);
    for (const prober_path& path : paths) {
        SCOPED_TRACE(testing::Message()
                     << "delay " << path.delay_us << " us, jitter " << path.jitter_us << " us");
        // A 1,000-round run; its stamps wrap past 2^32 on the way.
        stamp_drift check(drift_bound, drift_quiet, 16384);
        std::vector<arrival> run;
        prober_run(&run, local, 1000 * second, 0xFFFFF000u, 1000, path, &draw);
        EXPECT_EQ(refused(&check, run), 0);
        // The next runs from the same port, each with a new offset, 1.5 s
        // after the last probe of the one before arrived (a run waits 1.5 s
        // after its last probe; on a path whose delay varies by more than
        // 0.5 s the next one's first probes may come within 1 s of the
        // last ones: see the README); and one run probing two listeners,
        // with an offset for each.
        uint64_t t = 1020 * second;
        for (uint32_t offset : {0x12345678u, 0x9ABCDEF0u, 0u}) {
            run.clear();
            prober_run(&run, local, t, offset, 100, path, &draw);
            EXPECT_EQ(refused(&check, run), 0);
            t += 100 * 10000 + path.delay_us + path.jitter_us + 1500000;
        }
        run.clear();
        prober_run(&run, local, t, 0xAAAA0000u, 100, path, &draw);
        prober_run(&run, endpoint{0x7F000033u, 17001}, t + 3, 0x0000BBBBu, 100, path, &draw);
        EXPECT_EQ(refused(&check, run), 0);
    }
}

// Forged probes "from" a prober's address and port, with the prober's own
// 300-round run (1,500 probes) in the middle of them: how many of the
// prober's probes the check refuses. Each row is an attack as an off-path
// forger, or one that sees and replays the prober's probes, would make it.
TEST(EchoLoops, NoForgedProbesMakeTheStampCheckRefuseAProbersOwn) {
    const uint64_t t0 = 1000 * second;
    const uint64_t run_end = t0 + 3 * second;
    std::mt19937 draw(27);
    std::vector<arrival> prober;
    prober_run(&prober, local, t0, 0x600DF00Du, 300, prober_path{200, 0, 0, 0}, &draw);
    // A forger's own clock, as a prober's would be, with another offset.
    auto clock_stamped = [](uint64_t at) { return static_cast<uint32_t>(at) + 0x0BADBEEFu; };
    using forgery = std::function<void(std::vector<arrival>*)>;
    auto every = [&](uint64_t from, uint64_t to, uint64_t step,
                     const std::function<uint32_t(uint64_t)>& stamp) {
        return [=](std::vector<arrival>* out) {
            for (uint64_t at = from; at < to; at += step) {
                out->push_back({at, local, stamp(at), true});
            }
        };
    };
    auto replayed = [&](uint64_t delay) {
        return [&prober, delay](std::vector<arrival>* out) {
            for (const arrival& a : prober) {
                out->push_back({a.at + delay, local, a.stamp, true});
            }
        };
    };
    const forgery agreeing_before = [&](std::vector<arrival>* out) {
        // Two that agree, then one each 0.9 s: the stream's clock before the run.
        out->push_back({t0 - 5 * second, local, clock_stamped(t0 - 5 * second), true});
        out->push_back(
            {t0 - 5 * second + 10000, local, clock_stamped(t0 - 5 * second + 10000), true});
        every(t0 - 4 * second, run_end, 900000, clock_stamped)(out);
    };
    const forgery agreeing_during = every(t0 - 2 * second, run_end, 3000, clock_stamped);
    // One every 0.6 s at each port: a spray over the ephemeral ports.
    const forgery clock_spray = every(t0 - 10 * second, run_end, 600000, clock_stamped);
    const forgery random_stamps = every(t0 - 2 * second, run_end, 5000, [&draw](uint64_t) {
        return static_cast<uint32_t>(draw());
    });
    const forgery earlier_run = [&](std::vector<arrival>* out) {
        // The prober's previous run from this port, replayed around this one.
        for (const arrival& a : prober) {
            out->push_back({a.at - 500000, local, a.stamp - 0x12345678u, true});
        }
    };
    const struct {
        const char* attack;
        std::vector<forgery> forged;
        int most_refused;
    } rows[] = {
        {"two agreeing, then one each 0.9 s, before the run", {agreeing_before}, 0},
        {"agreeing, every 3 ms from before the run", {agreeing_during}, 0},
        {"clock-stamped spray, 0.6 s apart", {clock_spray}, 0},
        // A trial replaced before the prober's first probe refuses that one.
        {"random stamps, every 5 ms", {random_stamps}, 1},
        {"its probes replayed 3 ms later", {replayed(3000)}, 0},
        {"its probes replayed 1 s later", {replayed(second)}, 0},
        {"its probes replayed 2.5 s later", {replayed(2500000)}, 0},
        {"its probes replayed 5 s later", {replayed(5 * second)}, 0},
        {"an earlier run replayed", {earlier_run}, 0},
        {"all at once",
         {agreeing_before, agreeing_during, clock_spray, random_stamps, replayed(2500000),
          earlier_run},
         1},
    };
    for (const auto& row : rows) {
        stamp_drift check(drift_bound, drift_quiet, 16384);
        std::vector<arrival> arrivals = prober;
        for (const forgery& f : row.forged) {
            f(&arrivals);
        }
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const arrival& a, const arrival& b) { return a.at < b.at; });
        int refused = 0;
        for (const arrival& a : arrivals) {
            const bool answered = check.allows(peer, a.listener, a.stamp, a.at);
            refused += !answered && !a.forged ? 1 : 0;
        }
        EXPECT_LE(refused, row.most_refused)
            << row.attack << ": the prober lost " << refused << " of " << prober.size();
    }
}

// The anchor is moved as a stream goes on: one that outlives the signed
// 32-bit difference of stamps (about 35 minutes) keeps its clock, so that a
// new clock, refused while a forger keeps replacing trials, is never needed.
TEST(EchoLoops, AStreamOfOverAnHourKeepsItsClock) {
    stamp_drift check(drift_bound, drift_quiet, 16384);
    std::mt19937 draw(35);
    const uint32_t offset = 0xFEED0000u;
    const uint64_t t0 = 1000 * second;
    int refused = 0;
    for (uint64_t sent = 0; sent < 80 * 60 * second; sent += 500000) {
        refused +=
            check.allows(peer, local, offset + static_cast<uint32_t>(sent), t0 + sent) ? 0 : 1;
        // Random stamps at its port, three to each of its probes once its
        // clock is confirmed.
        for (uint64_t k = 1; k <= 3 && sent > 0; ++k) {
            check.allows(peer, local, static_cast<uint32_t>(draw()), t0 + sent + k * 100000);
        }
    }
    EXPECT_EQ(refused, 0);
}

} // namespace
