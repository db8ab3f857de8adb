// Runs through the exported interface in which one endpoint lies, breaks the
// probe or floods the probe socket, beside two honest ones; and calls that
// overlap. Each row says what may be credited to the hostile target; the
// honest ones must keep every reply in every row.
#include "echo_responder.h"
#include "host_run.h"
#include "hostile_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const int32_t ROUNDS = 2; // 10 probes per target; 60 capture slots for three targets
const int32_t PROBES = 10;

struct hostile_row {
    const char* name;
    int net; // the row's addresses are 127.0.net.x
    hostile_behaviour behaviour;
    int32_t status; // the hostile target's, after the run
    int32_t min_replies;
    int32_t max_replies;
};

void PrintTo(const hostile_row& row, std::ostream* out) {
    *out << row.name;
}

hostile_behaviour stamp_moved_by(int64_t shift_us, uint32_t delay_ms = 0) {
    hostile_behaviour behaviour;
    behaviour.act = hostile_act::shift_stamp;
    behaviour.stamp_shift_us = shift_us;
    behaviour.delay_ms = delay_ms;
    return behaviour;
}

hostile_behaviour acting(hostile_act act, int burst = 0) {
    hostile_behaviour behaviour;
    behaviour.act = act;
    behaviour.burst = burst;
    return behaviour;
}

hostile_behaviour echo_of_length(int length) {
    hostile_behaviour behaviour = acting(hostile_act::resize);
    behaviour.echo_length = length;
    return behaviour;
}

hostile_behaviour stranger_flood(bool with_magic) {
    hostile_behaviour behaviour = acting(hostile_act::stranger_flood, 100);
    behaviour.flood_with_magic = with_magic;
    return behaviour;
}

// The most an honest target's mean may be: natively its 2 ms and the slack of
// a loaded machine. Under Wine the collector reads a flood's datagrams one
// wineserver round trip at a time, and on a loaded machine the honest echoes
// behind them wait most of a second; a credited forged stamp would still show
// as more than the whole run.
double honest_mean_limit_ms(const host_run& run) {
#if defined(_WIN32)
    return 1000.0 * run.seconds;
#else
    (void)run;
    return 2.0 + RTT_SLACK_MS;
#endif
}

// The hostile target is 127.0.N.2; honest ones answer after 2 ms from .3 and
// .4; a stranger floods from .99, which is no target's.
class HostileEndpoint : public ::testing::TestWithParam<hostile_row> {};

TEST_P(HostileEndpoint, CreditsOnlyEchoesOfSentStampsAndCostsTheHonestNothing) {
    const hostile_row& row = GetParam();
    const std::string prefix = "127.0." + std::to_string(row.net) + ".";
    echo_behaviour two_ms;
    two_ms.delay_ms = 2;
    echo_responder honest_a(prefix + "3", two_ms);
    echo_behaviour two_ms_recorded = two_ms;
    two_ms_recorded.record_stamps = true; // for the row that answers from .4's address
    echo_responder honest_b(prefix + "4", two_ms_recorded);
    ASSERT_TRUE(honest_a.ok()) << honest_a.failure();
    ASSERT_TRUE(honest_b.ok()) << honest_b.failure();
    hostile_behaviour behaviour = row.behaviour;
    // Echoes of .2's probes leave from .4's address.
    if (behaviour.act == hostile_act::other_address) {
        behaviour.reply_from = prefix + "4";
    }
    if (behaviour.act == hostile_act::stranger_flood) {
        behaviour.reply_from = prefix + "99";
    }
    hostile_peer hostile(prefix + "2", behaviour);
    ASSERT_TRUE(hostile.ok()) << hostile.failure();

    host_run run({{prefix + "2", hostile.port()},
                  {prefix + "3", honest_a.port()},
                  {prefix + "4", honest_b.port()}},
                 ROUNDS);
    hostile.stop();
    honest_a.stop();
    honest_b.stop();
    ASSERT_NE(run.result, nullptr);
    EXPECT_EQ(run.result->status, PROBE_OK);
    EXPECT_EQ(hostile.received(), static_cast<uint32_t>(PROBES));

    const target_result* bad = run.of(1);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->target->status, row.status);
    EXPECT_GE(bad->replies, row.min_replies);
    EXPECT_LE(bad->replies, row.max_replies);
    if (bad->replies > 0) {
        // Whatever is credited is a real round trip of this run.
        EXPECT_LT(bad->mean_ms, 1000.0 * run.seconds);
    }
    // The two senders can stamp probes to .2 and .4 in the same microsecond;
    // an echo of such a stamp from .4's address is indistinguishable from
    // .4's own and rightly counts for it. Any other forged echo must not.
    int32_t shared_stamps = 0;
    if (behaviour.act == hostile_act::other_address) {
        for (uint32_t stamp : hostile.received_stamps()) {
            for (uint32_t sent_to_b : honest_b.received_stamps()) {
                shared_stamps += stamp == sent_to_b ? 1 : 0;
            }
        }
    }
    for (uint32_t id : {2u, 3u}) {
        SCOPED_TRACE(id);
        const target_result* node = run.of(id);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->target->status, PROBE_OK);
        const int32_t extra = id == 3u ? shared_stamps : 0;
        EXPECT_EQ(node->replies, PROBES + extra);
        EXPECT_EQ(node->loss_percent, static_cast<double>(100 - (PROBES + extra) * 100 / PROBES));
        if (extra == 0) { // a shared stamp's echo from .2's peer came back sooner
            EXPECT_GE(node->mean_ms, 2.0 - 0.001);
        }
        EXPECT_LT(node->mean_ms, honest_mean_limit_ms(run));
    }
    // An honest endpoint ranks ahead of a target credited with nothing.
    if (bad->replies == 0) {
        EXPECT_EQ(run.ranked_ids().back(), 1u);
    }
    // No excess filled the capture array: the run lasted its full time.
    EXPECT_GE(run.seconds, minimum_run_seconds(3, ROUNDS));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileEndpoint,
    ::testing::Values(
        // Really 40 ms away, echoing stamps 40 ms late to look near: no reply.
        hostile_row{"moved_stamp", 30, stamp_moved_by(40000, 40), PROBE_ERR_NO_REPLY, 0, 0},
        hostile_row{"future_stamp", 31, stamp_moved_by(1000000000), PROBE_ERR_NO_REPLY, 0, 0},
        hostile_row{"past_stamp", 32, stamp_moved_by(-3000000000LL), PROBE_ERR_NO_REPLY, 0, 0},
        hostile_row{"stamp_one_second_early", 33, stamp_moved_by(-1000000), PROBE_ERR_NO_REPLY, 0,
                    0},
        hostile_row{"random_stamp", 34, acting(hostile_act::random_stamp), PROBE_ERR_NO_REPLY, 0,
                    0},
        // A longer echo brings the probe in its first 8 bytes; a shorter one
        // is not a reply.
        hostile_row{"nine_byte_echo", 35, echo_of_length(9), PROBE_OK, PROBES, PROBES},
        hostile_row{"seven_byte_echo", 36, echo_of_length(7), PROBE_ERR_NO_REPLY, 0, 0},
        // Junk takes no slot at all, not even from the target that sends it.
        hostile_row{"junk_burst", 37, acting(hostile_act::junk_burst, 100), PROBE_OK, PROBES,
                    PROBES},
        // A probe's echo and one copy count; the other 99 copies of the first
        // echo take no slot.
        hostile_row{"duplicate_burst", 38, acting(hostile_act::duplicate_burst, 100), PROBE_OK,
                    PROBES + 1, PROBES + 1},
        // Its echoes come from an honest target's address, carrying stamps
        // sent to another address: credited to nobody.
        hostile_row{"reply_from_another_target", 39, acting(hostile_act::other_address),
                    PROBE_ERR_NO_REPLY, 0, 0},
        hostile_row{"stranger_flood_with_magic", 40, stranger_flood(true), PROBE_OK, PROBES,
                    PROBES},
        hostile_row{"stranger_flood_junk", 41, stranger_flood(false), PROBE_OK, PROBES, PROBES}),
    [](const ::testing::TestParamInfo<hostile_row>& row_info) { return row_info.param.name; });

target_result* only_result(probe_result* result) {
    return result != nullptr && result->results != nullptr ? result->results : nullptr;
}

// A second call while a run is under way is refused at once with status 5
// and sends nothing; the running call is untouched.
TEST(OverlappingCalls, SecondIsRefusedAndTheFirstUnaffected) {
    echo_responder first("127.0.50.2");
    echo_responder second("127.0.50.3");
    ASSERT_TRUE(first.ok()) << first.failure();
    ASSERT_TRUE(second.ok()) << second.failure();
    probe_result* first_result = nullptr;
    std::thread runner([&] {
        first_result = sorvane(build_targets({{"127.0.50.2", first.port()}}), 20, nullptr, nullptr);
    });
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (first.received() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    host_run refused({{"127.0.50.3", second.port()}}, 1);
    runner.join();
    first.stop();
    second.stop();

    ASSERT_NE(refused.result, nullptr);
    EXPECT_EQ(refused.result->status, PROBE_ERR_SELECT);
    EXPECT_EQ(second.received(), 0u);
    EXPECT_LT(refused.seconds, 1.0); // a run would linger 1.5 s
    ASSERT_NE(only_result(refused.result), nullptr);
    EXPECT_EQ(only_result(refused.result)->target->status, PROBE_OK); // never probed
    EXPECT_EQ(only_result(refused.result)->replies, 0);
    EXPECT_EQ(refused.summaries, 1);

    ASSERT_NE(first_result, nullptr);
    EXPECT_EQ(first_result->status, PROBE_OK);
    ASSERT_NE(only_result(first_result), nullptr);
    EXPECT_EQ(only_result(first_result)->replies, 100);
    EXPECT_EQ(only_result(first_result)->loss_percent, 0.0);
    sorvanefree(first_result);
}

// A call from a callback comes after the exchange has ended: not an overlap.
uint16_t g_nested_port = 0;
probe_result* g_nested_result = nullptr;

void SORVANE_CALL run_again(probe_result*) {
    g_nested_result = sorvane(build_targets({{"127.0.51.3", g_nested_port}}), 1, nullptr, nullptr);
}

TEST(OverlappingCalls, CallFromACallbackRuns) {
    echo_responder outer("127.0.51.2");
    echo_responder inner("127.0.51.3");
    ASSERT_TRUE(outer.ok()) << outer.failure();
    ASSERT_TRUE(inner.ok()) << inner.failure();
    g_nested_port = inner.port();
    g_nested_result = nullptr;
    probe_result* result =
        sorvane(build_targets({{"127.0.51.2", outer.port()}}), 1, nullptr, run_again);
    outer.stop();
    inner.stop();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, PROBE_OK);
    ASSERT_NE(only_result(result), nullptr);
    EXPECT_EQ(only_result(result)->replies, 5);
    ASSERT_NE(g_nested_result, nullptr);
    EXPECT_EQ(g_nested_result->status, PROBE_OK);
    ASSERT_NE(only_result(g_nested_result), nullptr);
    EXPECT_EQ(only_result(g_nested_result)->replies, 5);
    EXPECT_EQ(inner.received(), 5u);
    sorvanefree(g_nested_result);
    sorvanefree(result);
}

} // namespace
