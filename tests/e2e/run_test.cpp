// Whole runs through the exported interface, against echo responders on
// loopback addresses. Each test uses its own 127.0.N.x addresses; every run
// has its own ephemeral probe socket, so tests in parallel processes do not
// see each other's echoes either way.
#include "echo_responder.h"
#include "host_run.h"
#include "platform_fakes.h"
#include "record_checks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const double RUN_SECONDS_LIMIT = 10.0;

void expect_callbacks_saw_ranked_list(const host_run& run) {
    EXPECT_EQ(run.reported, run.ranked());
    EXPECT_EQ(run.summaries, 1);
    EXPECT_EQ(run.summary_argument, run.result);
    EXPECT_EQ(run.reported_before_summary, run.ranked().size());
}

echo_behaviour delayed(uint32_t ms) {
    echo_behaviour behaviour;
    behaviour.delay_ms = ms;
    return behaviour;
}

// Host order: a slow responder, a closed port, a fast responder, a target
// that does not resolve, and the fast responder's address again. The slow
// one is slower than the fast one by more than RTT_SLACK_MS, so that the
// ranking stands whatever the machine's load adds to the fast one's times.
TEST(EndToEnd, RanksFasterFirstAndFailedLastInHostOrder) {
    const int32_t rounds = 2;
    const uint32_t slow_ms = 300;
    echo_responder slow("127.0.1.2", delayed(slow_ms));
    echo_responder fast("127.0.1.4", delayed(2));
    ASSERT_TRUE(slow.ok()) << slow.failure();
    ASSERT_TRUE(fast.ok()) << fast.failure();
    uint16_t closed = closed_udp_port("127.0.1.3");
    ASSERT_NE(closed, 0);

    host_run run({{"127.0.1.2", slow.port()},
                  {"127.0.1.3", closed},
                  {"127.0.1.4", fast.port()},
                  {"255.255.255.255", fast.port()},
                  {"127.0.1.4", static_cast<uint16_t>(fast.port() + 1)}},
                 rounds);
    slow.stop();
    fast.stop();
    ASSERT_NE(run.result, nullptr);
    const probe_result& result = *run.result;

    EXPECT_EQ(result.status, PROBE_OK);
    EXPECT_EQ(result.expected_replies, 10);
    // Best first; the failed ones (closed port, unresolved, duplicate) keep
    // the host's order behind them.
    EXPECT_EQ(run.ranked_ids(), (std::vector<uint32_t>{3, 1, 2, 4, 5}));
    expect_callbacks_saw_ranked_list(run);

    // The host's list is untouched in order; status and address are written.
    std::vector<probe_target*> targets = run.targets();
    ASSERT_EQ(targets.size(), 5u);
    const char* hosts[] = {"127.0.1.2", "127.0.1.3", "127.0.1.4", "255.255.255.255", "127.0.1.4"};
    const int32_t statuses[] = {PROBE_OK, PROBE_ERR_NO_REPLY, PROBE_OK, PROBE_ERR_NO_REPLY,
                                PROBE_ERR_NO_REPLY};
    for (size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(targets[i]->id, i + 1);
        EXPECT_STREQ(targets[i]->host, hosts[i]);
        EXPECT_EQ(targets[i]->status, statuses[i]);
        EXPECT_EQ(targets[i]->address, ipv4_network_order(hosts[i]));
    }
    EXPECT_EQ(targets[3]->address, 0xFFFFFFFFu);

    // Every probe reached its responder and every echo was credited.
    EXPECT_EQ(slow.received(), 10u);
    EXPECT_EQ(fast.received(), 10u);
    for (uint32_t id : {1u, 3u}) {
        SCOPED_TRACE(id);
        const target_result* node = run.of(id);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->replies, 10);
        EXPECT_EQ(node->loss_percent, 0.0);
        EXPECT_GE(node->rms_ms, node->mean_ms);
        EXPECT_GE(node->score, node->mean_ms);
    }
    // Round-trip times include the responder's delay (less the microsecond
    // the stamps' truncation can take off), and not much more.
    EXPECT_GE(run.of(3)->mean_ms, 2.0 - 0.001);
    EXPECT_LT(run.of(3)->mean_ms, 2.0 + RTT_SLACK_MS);
    EXPECT_GE(run.of(1)->mean_ms, slow_ms - 0.001);
    EXPECT_LT(run.of(1)->mean_ms, slow_ms + RTT_SLACK_MS);
    for (uint32_t id : {2u, 4u, 5u}) {
        SCOPED_TRACE(id);
        expect_zero_figures(*run.of(id));
    }

    // The run's figures cover the two answering targets, weighted by replies.
    EXPECT_EQ(result.loss_percent, 0.0);
    EXPECT_NEAR(result.mean_ms, (run.of(1)->mean_ms + run.of(3)->mean_ms) / 2.0, 1e-9);

    // Three targets were usable while sending: two per sender at most.
    EXPECT_GE(run.seconds, minimum_run_seconds(3, rounds));
    EXPECT_LT(run.seconds, RUN_SECONDS_LIMIT);
}

enum { ALL_SENT = 1000 }; // loss follows from what the responder sent

struct echo_case {
    const char* name;
    echo_behaviour behaviour;
    int32_t status;
    bool credited;     // its echoes count as replies
    int expected_loss; // or ALL_SENT
};

echo_behaviour with(echo_shape shape) {
    echo_behaviour behaviour;
    behaviour.shape = shape;
    return behaviour;
}
echo_behaviour duplicating() {
    echo_behaviour behaviour;
    behaviour.duplicate = true;
    return behaviour;
}
echo_behaviour from_other_port() {
    echo_behaviour behaviour;
    behaviour.other_port = true;
    return behaviour;
}
echo_behaviour dropping_every(uint32_t k) {
    echo_behaviour behaviour;
    behaviour.drop_every = k;
    return behaviour;
}
echo_behaviour dropping_fraction(double fraction, uint32_t seed) {
    echo_behaviour behaviour;
    behaviour.drop_fraction = fraction;
    behaviour.drop_seed = seed;
    return behaviour;
}

// One run, one responder per behaviour, each on its own address: a reply
// counts when it is at least 8 bytes, carries the magic and comes from the
// target's address, whatever its source port.
TEST(EndToEnd, CreditsEchoesByLengthMagicAndAddress) {
    const int32_t rounds = 2; // 10 probes per target
    const std::vector<echo_case> cases = {
        {"unchanged", echo_behaviour{}, PROBE_OK, true, 0},
        {"short7", with(echo_shape::short7), PROBE_ERR_NO_REPLY, false, 0},
        {"long12", with(echo_shape::long12), PROBE_OK, true, 0},
        {"altered_magic", with(echo_shape::altered_magic), PROBE_ERR_NO_REPLY, false, 0},
        {"duplicated", duplicating(), PROBE_OK, true, -100},
        {"other_source_port", from_other_port(), PROBE_OK, true, 0},
        {"every_second_dropped", dropping_every(2), PROBE_OK, true, 50},
        {"seeded_fraction_dropped", dropping_fraction(0.3, 11), PROBE_OK, true, ALL_SENT},
    };
    std::vector<std::unique_ptr<echo_responder>> responders;
    std::vector<host_target> targets;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string address = "127.0.2." + std::to_string(i + 2);
        responders.emplace_back(new echo_responder(address, cases[i].behaviour));
        ASSERT_TRUE(responders.back()->ok()) << responders.back()->failure();
        targets.push_back({address, responders.back()->port()});
    }

    host_run run(targets, rounds);
    for (auto& responder : responders) {
        responder->stop();
    }
    ASSERT_NE(run.result, nullptr);
    EXPECT_EQ(run.result->status, PROBE_OK);
    EXPECT_EQ(run.result->expected_replies, 10);
    expect_callbacks_saw_ranked_list(run);

    int32_t total = 0;
    int answering = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const echo_case& c = cases[i];
        const echo_responder& responder = *responders[i];
        SCOPED_TRACE(c.name);
        const target_result* node = run.of(static_cast<uint32_t>(i + 1));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(responder.received(), 10u);
        EXPECT_EQ(node->target->status, c.status);
        if (!c.credited) {
            EXPECT_EQ(responder.sent(), 10u); // echoes were sent, and refused
            expect_zero_figures(*node);
            continue;
        }
        EXPECT_EQ(node->replies, static_cast<int32_t>(responder.sent()));
        int32_t loss = 100 - node->replies * 100 / 10;
        EXPECT_EQ(node->loss_percent, static_cast<double>(loss));
        if (c.expected_loss != ALL_SENT) {
            EXPECT_EQ(node->loss_percent, c.expected_loss);
        }
        EXPECT_GE(node->score, 1.5 * loss * loss);
        total += node->replies;
        ++answering;
    }
    // Failed targets stay out of the run's loss.
    EXPECT_EQ(run.result->loss_percent, static_cast<double>(100 - total * 100 / (answering * 10)));
    // The refused ones rank last, in host order.
    std::vector<uint32_t> ids = run.ranked_ids();
    ASSERT_EQ(ids.size(), cases.size());
    EXPECT_EQ(ids[ids.size() - 2], 2u);
    EXPECT_EQ(ids[ids.size() - 1], 4u);
}

class RoundsBelowOne : public ::testing::TestWithParam<int32_t> {};

TEST_P(RoundsBelowOne, RunOneRound) {
    // Each value its own address, so parallel processes stay apart.
    std::string address = GetParam() == 0 ? "127.0.4.2" : "127.0.4.3";
    echo_responder responder(address);
    ASSERT_TRUE(responder.ok()) << responder.failure();

    host_run run({{address, responder.port()}}, GetParam());
    responder.stop();
    ASSERT_NE(run.result, nullptr);
    EXPECT_EQ(run.result->status, PROBE_OK);
    EXPECT_EQ(run.result->expected_replies, 5);
    EXPECT_EQ(responder.received(), 5u);
    ASSERT_NE(run.of(1), nullptr);
    EXPECT_EQ(run.of(1)->replies, 5);
    EXPECT_EQ(run.of(1)->loss_percent, 0.0);
    EXPECT_GE(run.seconds, minimum_run_seconds(1, 1));
    EXPECT_LT(run.seconds, RUN_SECONDS_LIMIT);
}

INSTANTIATE_TEST_SUITE_P(Clamp, RoundsBelowOne, ::testing::Values(0, -3),
                         [](const ::testing::TestParamInfo<int32_t>& case_info) {
                             return case_info.param == 0 ? std::string("zero")
                                                         : std::string("minus_three");
                         });

// Runs that send nothing: no socket, no linger.
TEST(EndToEnd, EmptyListReportsOnlyTheSummary) {
    host_run run({}, -3);
    ASSERT_NE(run.result, nullptr);
    EXPECT_EQ(run.result->status, PROBE_ERR_NO_TARGETS);
    EXPECT_EQ(run.result->expected_replies, 5);
    EXPECT_EQ(run.result->targets, nullptr);
    EXPECT_EQ(run.result->results, nullptr);
    EXPECT_TRUE(run.reported.empty());
    EXPECT_EQ(run.summaries, 1);
    EXPECT_EQ(run.summary_argument, run.result);
    EXPECT_LT(run.seconds, 1.0);
}

TEST(EndToEnd, UnresolvableOnlyEndsWithoutSending) {
    host_run run({{"255.255.255.255", 7}}, 1);
    ASSERT_NE(run.result, nullptr);
    EXPECT_EQ(run.result->status, PROBE_ERR_NO_TARGETS);
    ASSERT_EQ(run.targets().size(), 1u);
    EXPECT_EQ(run.targets()[0]->status, PROBE_ERR_UNRESOLVED);
    EXPECT_EQ(run.targets()[0]->address, 0xFFFFFFFFu);
    expect_callbacks_saw_ranked_list(run);
    ASSERT_EQ(run.reported.size(), 1u);
    expect_zero_figures(*run.reported[0]);
    EXPECT_LT(run.seconds, 1.0);
}

// When the probe socket cannot be bound, preparation's statuses are what the
// host gets: usable targets keep 0 (unprobed, so ahead, last in host order
// first), 101 and 102 stay, in host order.
TEST(EndToEnd, FailedExchangeKeepsPreparationStatuses) {
    platform_guard guard;
    g_platform.udp_bind_any = [](plat_socket) { return -1; };

    host_run run({{"127.0.6.2", 7}, {"255.255.255.255", 7}, {"127.0.6.2", 8}, {"127.0.6.3", 7}}, 1);
    ASSERT_NE(run.result, nullptr);
    EXPECT_EQ(run.result->status, PROBE_ERR_BIND);
    std::vector<probe_target*> targets = run.targets();
    ASSERT_EQ(targets.size(), 4u);
    EXPECT_EQ(targets[0]->status, PROBE_OK);
    EXPECT_EQ(targets[1]->status, PROBE_ERR_UNRESOLVED);
    EXPECT_EQ(targets[2]->status, PROBE_ERR_DUPLICATE);
    EXPECT_EQ(targets[3]->status, PROBE_OK);
    EXPECT_EQ(targets[2]->address, ipv4_network_order("127.0.6.2"));
    EXPECT_EQ(run.ranked_ids(), (std::vector<uint32_t>{4, 1, 2, 3}));
    expect_callbacks_saw_ranked_list(run);
    for (const target_result* node : run.ranked()) {
        expect_zero_figures(*node);
    }
}

} // namespace
