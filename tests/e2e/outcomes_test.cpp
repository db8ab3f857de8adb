// Whole runs through sorvane_outcomes() against echo responders with known
// delay, loss and duplication on 127.0.17.x: every probe's outcome, and how
// the outcomes add up to the figures of the returned records.
#include "echo_responder.h"
#include "outcome_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

const uint32_t PROBES = 10; // two rounds

echo_behaviour impaired(uint32_t delay_ms, uint32_t drop_every, bool duplicate) {
    echo_behaviour behaviour;
    behaviour.delay_ms = delay_ms;
    behaviour.drop_every = drop_every;
    behaviour.duplicate = duplicate;
    return behaviour;
}

// The order and shape every target's array has: sorted by sequence, then
// copy; every probe sent present; one lost record or copies 0, 1 ... per
// probe, all with the probe's send stamp; the stamps of consecutive probes at
// least the senders' 1 ms pause apart; the credited replies numbered 0 .. n-1
// in their order of arrival.
void expect_well_formed(const target_outcomes& call, uint32_t probes) {
    SCOPED_TRACE(call.id);
    const std::vector<probe_outcome>& all = call.outcomes;
    ASSERT_FALSE(all.empty());
    std::vector<bool> arrived(all.size(), false);
    uint32_t expected_sequence = 0;
    int32_t expected_copy = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const probe_outcome& outcome = all[i];
        SCOPED_TRACE(i);
        if (outcome.sequence != expected_sequence) {
            ASSERT_EQ(outcome.sequence, expected_sequence + 1);
            ASSERT_NE(expected_copy, 0) << "sequence " << expected_sequence << " has no record";
            uint32_t gap = outcome.sent_us - all[i - 1].sent_us;
            EXPECT_GE(gap, 1000u);
            EXPECT_LT(gap, 10000000u);
            expected_sequence = outcome.sequence;
            expected_copy = 0;
        } else if (i > 0) {
            EXPECT_EQ(outcome.sent_us, all[i - 1].sent_us);
        }
        if (outcome.copy == -1) {
            EXPECT_EQ(expected_copy, 0) << "a lost record beside replies";
            EXPECT_EQ(outcome.rtt_us, 0u);
            EXPECT_EQ(outcome.arrival, 0u);
            expected_copy = -1;
            continue;
        }
        ASSERT_EQ(outcome.copy, expected_copy);
        ++expected_copy;
        ASSERT_LT(outcome.arrival, all.size());
        EXPECT_FALSE(arrived[outcome.arrival]) << "arrival " << outcome.arrival << " twice";
        arrived[outcome.arrival] = true;
    }
    EXPECT_EQ(expected_sequence + 1, probes);
    size_t replies = 0;
    while (replies < arrived.size() && arrived[replies]) {
        ++replies;
    }
    for (size_t i = replies; i < arrived.size(); ++i) {
        EXPECT_FALSE(arrived[i]) << "arrivals leave out " << replies;
    }
}

std::vector<probe_outcome> credited(const target_outcomes& call) {
    std::vector<probe_outcome> by_arrival;
    for (const probe_outcome& outcome : call.outcomes) {
        if (outcome.copy >= 0) {
            by_arrival.push_back(outcome);
        }
    }
    std::vector<probe_outcome> sorted(by_arrival.size());
    for (const probe_outcome& outcome : by_arrival) {
        sorted.at(outcome.arrival) = outcome;
    }
    return sorted;
}

// The target's figures are the credited round trips, summed in their order
// of arrival as the library sums them: equal bit for bit.
void expect_figures_from_outcomes(const target_outcomes& call, const target_result& node) {
    SCOPED_TRACE(call.id);
    std::vector<probe_outcome> replies = credited(call);
    ASSERT_EQ(static_cast<int32_t>(replies.size()), node.replies);
    if (replies.empty()) {
        return;
    }
    double sum = 0.0;
    double squares = 0.0;
    for (const probe_outcome& outcome : replies) {
        double rtt = static_cast<double>(outcome.rtt_us) / 1000.0;
        sum = sum + rtt;
        squares = rtt * rtt + squares;
    }
    double count = static_cast<double>(replies.size());
    EXPECT_EQ(node.mean_ms, sum / count);
    EXPECT_EQ(node.rms_ms, std::sqrt(squares / count));
}

void expect_round_trips_near(const target_outcomes& call, uint32_t delay_ms) {
    for (const probe_outcome& outcome : credited(call)) {
        SCOPED_TRACE(outcome.sequence);
        EXPECT_GE(outcome.rtt_us, delay_ms * 1000u - 1u);
        EXPECT_LT(outcome.rtt_us, static_cast<uint32_t>((delay_ms + RTT_SLACK_MS) * 1000.0));
    }
}

// Host order: a clean 20 ms echo, one that drops every third probe, one that
// sends every echo twice, a closed port, an unresolvable target and the clean
// echo's address again.
TEST(Outcomes, EveryProbeAndEveryReplyAgainstKnownImpairments) {
    echo_responder clean("127.0.17.2", impaired(20, 0, false));
    echo_responder lossy("127.0.17.3", impaired(5, 3, false));
    echo_responder doubled("127.0.17.4", impaired(5, 0, true));
    ASSERT_TRUE(clean.ok()) << clean.failure();
    ASSERT_TRUE(lossy.ok()) << lossy.failure();
    ASSERT_TRUE(doubled.ok()) << doubled.failure();
    uint16_t closed = closed_udp_port("127.0.17.5");
    ASSERT_NE(closed, 0);

    outcome_run run({{"127.0.17.2", clean.port()},
                     {"127.0.17.3", lossy.port()},
                     {"127.0.17.4", doubled.port()},
                     {"127.0.17.5", closed},
                     {"255.255.255.255", clean.port()},
                     {"127.0.17.2", clean.port()}},
                    2);
    clean.stop();
    lossy.stop();
    doubled.stop();
    ASSERT_NE(run.result, nullptr);
    ASSERT_EQ(run.result->status, PROBE_OK);

    // The probed targets in host order, before any on_target, each with the
    // host's context and its own record; the unresolved one and the
    // duplicate address were not probed and get no call.
    EXPECT_EQ(run.called_ids(), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(run.log.outcome_calls_before_first_target, 4u);
    EXPECT_EQ(run.log.on_target_ids.size(), 6u);
    EXPECT_EQ(run.log.summaries, 1);
    for (void* context : run.log.contexts) {
        EXPECT_EQ(context, &run.log);
    }
    for (const target_outcomes& call : run.log.calls) {
        EXPECT_EQ(call.target, run.result_of(call.id)->target);
        expect_well_formed(call, PROBES);
        expect_figures_from_outcomes(call, *run.result_of(call.id));
    }

    // The clean echo: one reply per probe, in the order sent.
    const target_outcomes& one = *run.of(1);
    ASSERT_EQ(one.outcomes.size(), PROBES);
    for (uint32_t i = 0; i < PROBES; ++i) {
        EXPECT_EQ(one.outcomes[i].copy, 0);
        EXPECT_EQ(one.outcomes[i].arrival, i);
    }
    expect_round_trips_near(one, 20);

    // The responder drops the 3rd, 6th and 9th datagram it receives.
    const target_outcomes& two = *run.of(2);
    std::vector<uint32_t> lost;
    for (const probe_outcome& outcome : two.outcomes) {
        if (outcome.copy == -1) {
            lost.push_back(outcome.sequence);
        }
    }
    EXPECT_EQ(lost, (std::vector<uint32_t>{2, 5, 8}));
    EXPECT_EQ(two.outcomes.size(), PROBES);
    EXPECT_EQ(run.result_of(2)->replies, 7);
    expect_round_trips_near(two, 5);

    // Two replies per probe: copy 0 and copy 1, the copy arriving later; the
    // library counts 20 replies (loss -100 %).
    const target_outcomes& three = *run.of(3);
    ASSERT_EQ(three.outcomes.size(), 2 * PROBES);
    for (uint32_t i = 0; i < PROBES; ++i) {
        const probe_outcome& first = three.outcomes[2 * i];
        const probe_outcome& copy = three.outcomes[2 * i + 1];
        EXPECT_EQ(first.copy, 0);
        EXPECT_EQ(copy.copy, 1);
        EXPECT_GT(copy.arrival, first.arrival);
    }
    EXPECT_EQ(run.result_of(3)->replies, 20);
    EXPECT_EQ(run.result_of(3)->loss_percent, -100.0);
    expect_round_trips_near(three, 5);

    // Nobody listens: every probe listed, lost.
    const target_outcomes& four = *run.of(4);
    EXPECT_EQ(four.outcomes.size(), PROBES);
    EXPECT_FALSE(four.null_array);
    EXPECT_EQ(four.target->status, PROBE_ERR_NO_REPLY);
}

// A run that ends before the exchange credits nothing and makes no outcome
// call; the other callbacks run as for sorvane().
TEST(Outcomes, NoCallWhenNoTargetIsUsable) {
    outcome_run unresolved({{"255.255.255.255", 7}}, 1);
    ASSERT_NE(unresolved.result, nullptr);
    EXPECT_EQ(unresolved.result->status, PROBE_ERR_NO_TARGETS);
    EXPECT_TRUE(unresolved.log.calls.empty());
    EXPECT_EQ(unresolved.log.on_target_ids, (std::vector<uint32_t>{1}));
    EXPECT_EQ(unresolved.log.summaries, 1);

    outcome_run empty({}, 1);
    ASSERT_NE(empty.result, nullptr);
    EXPECT_EQ(empty.result->status, PROBE_ERR_NO_TARGETS);
    EXPECT_TRUE(empty.log.calls.empty());
    EXPECT_EQ(empty.log.summaries, 1);
}

// A C++ host's callback that throws: the library catches it at the call and
// goes on, the next target gets its call and the run returns its records.
TEST(Outcomes, ExceptionFromTheCallbackStopsAtTheLibrary) {
    echo_responder first("127.0.17.6");
    echo_responder second("127.0.17.7");
    ASSERT_TRUE(first.ok()) << first.failure();
    ASSERT_TRUE(second.ok()) << second.failure();
    outcome_options throwing;
    throwing.throwing = true;
    outcome_run run({{"127.0.17.6", first.port()}, {"127.0.17.7", second.port()}}, 1, throwing);
    first.stop();
    second.stop();
    ASSERT_NE(run.result, nullptr);
    EXPECT_EQ(run.result->status, PROBE_OK);
    EXPECT_EQ(run.called_ids(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(run.log.on_target_ids.size(), 2u);
    EXPECT_EQ(run.log.summaries, 1);
    EXPECT_EQ(run.result_of(1)->replies, 5);
    EXPECT_EQ(run.result_of(2)->replies, 5);
}

} // namespace
