// Reply matching and the link figures, checked bit for bit: every expected
// value is formed by the same sequence of rounded double operations the
// figures are defined by.
#include "analysis/statistics.h"
#include "record_checks.h"
#include "records_fixture.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace {

// With one round 5 replies are expected, so these 3 leave 40 percent lost.
TEST(Statistics, ThreeRepliesOfTenTwentyThirty) {
    test_run run(1);
    test_captures captures;
    const uint32_t address = run.targets[0].address;
    captures.reply(address, 10000);
    captures.reply(address, 20000);
    captures.reply(address, 30000);

    analyse_honest(&run.result, captures.data(), captures.count());

    // Sums 10 + 20 + 30 = 60 and 100 + 400 + 900 = 1400 are exact.
    const double mean = 60.0 / 3.0;
    const double rms = std::sqrt(1400.0 / 3.0);
    // The spread is taken from the already rounded rms, not from the sum of squares, because the
    // exact comparison below needs the same roundings in the same order: about 466.67 - 400 =
    // 66.67, whose root is 8.165.
    const double sd = std::sqrt(rms * rms - mean * mean);
    // Mean, plus twice the variance over the mean, plus 1.5 times the squared loss: 20 + 2 x 66.67
    // / 20 + 1.5 x 1600 = 2426.667.
    const double score = (mean * 1.0 + ((sd * sd) / mean) * 2.0) + (40.0 * 40.0) * 1.5;
    const target_result& node = run.node(0);
    EXPECT_EQ(run.targets[0].status, PROBE_OK);
    EXPECT_EQ(node.replies, 3);
    EXPECT_EQ(node.mean_ms, 20.0);
    EXPECT_EQ(node.rms_ms, rms);
    EXPECT_EQ(node.stddev_ms, sd);
    EXPECT_EQ(node.loss_percent, 40.0);
    EXPECT_EQ(node.score, score);
    // These decimals are written out by hand, so a mistake in the expressions above would show
    // here even if the code under test shared it.
    EXPECT_NEAR(node.rms_ms, 21.60247, 1e-5);
    EXPECT_NEAR(node.stddev_ms, 8.16497, 1e-5);
    EXPECT_NEAR(node.score, 2426.667, 1e-3);

    // One target: the run has the same figures.
    EXPECT_EQ(run.result.mean_ms, mean);
    EXPECT_EQ(run.result.rms_ms, rms);
    EXPECT_EQ(run.result.stddev_ms, sd);
    EXPECT_EQ(run.result.loss_percent, 40.0);
    EXPECT_EQ(run.result.score, score);
    EXPECT_EQ(run.result.status, PROBE_OK);
}

// The run's mean is taken over all 6 replies, (5 x 10 + 40) / 6 = 15 ms. Averaging the two
// targets' means would give 25, so the uneven reply counts are what tell the two methods apart.
TEST(Statistics, TwoTargetsRunIsWeightedByReplies) {
    test_run run(2);
    test_captures captures;
    const uint32_t first = run.targets[0].address;
    const uint32_t second = run.targets[1].address;
    for (int i = 0; i < 5; ++i) {
        captures.reply(first, 10000);
    }
    captures.reply(second, 40000);

    analyse_honest(&run.result, captures.data(), captures.count());

    const target_result& a = run.node(0);
    EXPECT_EQ(a.replies, 5);
    EXPECT_EQ(a.mean_ms, 10.0);
    EXPECT_EQ(a.rms_ms, 10.0);
    EXPECT_EQ(a.stddev_ms, 0.0);
    EXPECT_EQ(a.loss_percent, 0.0);
    EXPECT_EQ(a.score, 10.0);

    const target_result& b = run.node(1);
    EXPECT_EQ(b.replies, 1);
    EXPECT_EQ(b.mean_ms, 40.0);
    EXPECT_EQ(b.rms_ms, 40.0);
    EXPECT_EQ(b.stddev_ms, 0.0);
    EXPECT_EQ(b.loss_percent, 80.0);
    // One reply of 5 loses 80 percent, which costs 1.5 x 6400 = 9600. A single reply has no
    // spread, so that term is missing here.
    EXPECT_EQ(b.score, 40.0 + 1.5 * 80.0 * 80.0);

    // 90 ms over 6 replies, 2100 ms^2 over 6: exact sums.
    const double mean = 90.0 / 6.0;
    const double rms = std::sqrt(2100.0 / 6.0);
    const double sd = std::sqrt(rms * rms - mean * mean);
    EXPECT_EQ(run.result.mean_ms, 15.0);
    EXPECT_EQ(run.result.rms_ms, rms);
    EXPECT_EQ(run.result.stddev_ms, sd);
    // Two usable targets expect 5 replies each; 6 of the 10 arrived.
    EXPECT_EQ(run.result.loss_percent, 40.0);
    // The variance is 350 - 225 = 125, so the score is 15 + 2 x 125 / 15 + 2400 = 2431.667.
    EXPECT_EQ(run.result.score, (mean * 1.0 + ((sd * sd) / mean) * 2.0) + (40.0 * 40.0) * 1.5);
    EXPECT_NEAR(run.result.rms_ms, 18.70829, 1e-5);
    EXPECT_NEAR(run.result.stddev_ms, 11.18034, 1e-5);
    EXPECT_NEAR(run.result.score, 2431.667, 1e-3);
}

TEST(Statistics, RunSumsAddTargetSumsInListOrder) {
    // One reply each of 0.1, 0.2 and 0.3 ms, arriving in host order. The list
    // holds the targets reversed, so the run's sum is (0.3 + 0.2) + 0.1.
    test_run run(3);
    test_captures captures;
    const uint32_t rtt_us[3] = {100, 200, 300};
    for (size_t i = 0; i < 3; ++i) {
        captures.reply(run.targets[i].address, rtt_us[i]);
    }
    analyse_honest(&run.result, captures.data(), captures.count());

    const double r1 = 100 / 1000.0;
    const double r2 = 200 / 1000.0;
    const double r3 = 300 / 1000.0;
    const double list_order = ((0.0 + r3) + r2) + r1;
    const double host_order = ((0.0 + r1) + r2) + r3;
    // Adding doubles in another order can round differently. If both orders gave the same
    // quotient, the exact check of the mean would pass for either and prove nothing.
    ASSERT_NE(list_order / 3.0, host_order / 3.0) << "values no longer tell the orders apart";
    // Formed in list order as well, though only the mean has been checked to differ between the
    // two orders.
    const double squares = ((0.0 + r3 * r3) + r2 * r2) + r1 * r1;
    EXPECT_EQ(run.result.mean_ms, list_order / 3.0);
    EXPECT_EQ(run.result.rms_ms, std::sqrt(squares / 3.0));
    EXPECT_EQ(run.node(1).mean_ms, r2);
}

// One row: 5 replies are expected per round, `replies` arrive, and `loss` is the percentage that
// must come out. It is negative when more arrive than were expected.
struct loss_case {
    const char* name;
    int32_t rounds;
    int replies;
    double loss;
};

class StatisticsLoss : public ::testing::TestWithParam<loss_case> {};

// Every reply takes 1 ms, so the mean is 1 and the score depends on the loss alone.
TEST_P(StatisticsLoss, WholePercentTruncatedTowardZero) {
    const loss_case& c = GetParam();
    test_run run(1, c.rounds);
    test_captures captures;
    for (int i = 0; i < c.replies; ++i) {
        captures.reply(run.targets[0].address, 1000);
    }
    analyse_honest(&run.result, captures.data(), captures.count());

    const target_result& node = run.node(0);
    EXPECT_EQ(node.replies, c.replies);
    EXPECT_EQ(node.loss_percent, c.loss);
    // All round trips equal: the spread term is 0 and the loss weighs 1.5 x loss^2.
    EXPECT_EQ(node.stddev_ms, 0.0);
    // The loss is squared, so surplus replies cost as much as missing ones: both -40 and 40 give 1
    // + 2400 = 2401.
    EXPECT_EQ(node.score, 1.0 + (c.loss * c.loss) * 1.5);
    EXPECT_EQ(run.result.loss_percent, c.loss);
}

// The truncation applies to the percentage received, not to the loss. 14 of 15 is 93.3, cut to 93,
// which leaves 7; cutting the loss of 6.67 itself would give 6. Likewise 1 of 15 is cut to 6 and
// leaves 94, and 7 of 5 is 140 and leaves -40.
INSTANTIATE_TEST_SUITE_P(Cases, StatisticsLoss,
                         ::testing::Values(loss_case{"NoLoss", 1, 5, 0.0},
                                           loss_case{"FourteenOfFifteen", 3, 14, 7.0},
                                           loss_case{"OneOfFifteen", 3, 1, 94.0},
                                           loss_case{"DuplicatedSevenOfFive", 1, 7, -40.0}),
                         case_name());

// The root of the rounded square of a single round trip gives back the same double. The rms
// therefore equals the mean bit for bit and the variance is exactly 0, not just close to it.
TEST(Statistics, SingleReplyHasNoSpread) {
    test_run run(1);
    test_captures captures;
    captures.reply(run.targets[0].address, 12345);
    analyse_honest(&run.result, captures.data(), captures.count());

    const double rtt = 12345 / 1000.0;
    const target_result& node = run.node(0);
    EXPECT_EQ(node.mean_ms, rtt);
    EXPECT_EQ(node.rms_ms, node.mean_ms);
    EXPECT_EQ(node.stddev_ms, 0.0);
    EXPECT_EQ(node.score, rtt + (80.0 * 80.0) * 1.5);
}

TEST(Statistics, RoundTripIsMicrosecondsDividedByAThousand) {
    // 9 us: dividing by 1000.0 and multiplying by 0.001 round differently.
    ASSERT_NE(9 / 1000.0, 9 * 0.001) << "value no longer tells the two apart";
    test_run run(1);
    test_captures captures;
    captures.reply(run.targets[0].address, 9);
    analyse_honest(&run.result, captures.data(), captures.count());
    EXPECT_EQ(run.node(0).mean_ms, 9 / 1000.0);
}

TEST(Statistics, RoundTripAcrossClockWrap) {
    test_run run(1);
    test_captures captures;
    // Sent 256 us before the 32-bit microsecond clock wraps and received 256 us after. Unsigned
    // subtraction modulo 2^32 still gives 512 us, where a signed or wider difference would come
    // out hugely negative.
    captures.add(run.targets[0].address, 4294967296u - 256u, 256u);
    analyse_honest(&run.result, captures.data(), captures.count());
    EXPECT_EQ(run.node(0).replies, 1);
    EXPECT_EQ(run.node(0).mean_ms, 512 / 1000.0);
    EXPECT_EQ(run.node(0).mean_ms, 0.512);
}

TEST(Statistics, EchoFromAnotherPortCounts) {
    test_run run(1);
    test_captures captures;
    // The reference points into the captures' vector, so the slot must be changed before another
    // one is added: growth of the vector may move it.
    capture_slot& slot = captures.reply(run.targets[0].address, 2000);
    slot.source.port = plat_htons(40000);
    slot.source.family = 0; // neither is compared
    analyse_honest(&run.result, captures.data(), captures.count());
    EXPECT_EQ(run.node(0).replies, 1);
    EXPECT_EQ(run.targets[0].status, PROBE_OK);
}

TEST(Statistics, DatagramFromUnknownAddressIsIgnored) {
    test_run run(1);
    test_captures captures;
    captures.reply(run.targets[0].address, 2000);
    captures.reply(loopback(200), 1000);
    analyse_honest(&run.result, captures.data(), captures.count());
    EXPECT_EQ(run.node(0).replies, 1);
    EXPECT_EQ(run.node(0).mean_ms, 2.0);
}

// One way for a slot to be unusable. Each row spoils either `valid` or the magic and leaves the
// other good, so neither check can hide behind the other.
struct unusable_slot_case {
    const char* name;
    int32_t valid;
    uint32_t magic;
};

class StatisticsUnusableSlot : public ::testing::TestWithParam<unusable_slot_case> {};

// analyse_honest records the stamps of the bad slots as sent too, so a missing stamp cannot be
// what rules them out; only `valid` or the magic can.
TEST_P(StatisticsUnusableSlot, TakenByItsTargetAndNotCounted) {
    const unusable_slot_case& c = GetParam();
    test_run run(2);
    test_captures captures;
    // Target 0 has only the bad slot; target 1 has the bad slot between two
    // good ones.
    captures.add(run.targets[0].address, 1000, 5000, c.magic, c.valid);
    captures.reply(run.targets[1].address, 3000);
    // Its round trip would be 89 ms. Counted with the 3 and 5 ms replies it would lift the mean
    // from 4 to over 32, and the 5 ms reply behind it shows that matching goes on after a bad
    // slot.
    captures.add(run.targets[1].address, 1000, 90000, c.magic, c.valid);
    captures.reply(run.targets[1].address, 5000);
    analyse_honest(&run.result, captures.data(), captures.count());

    EXPECT_EQ(run.targets[0].status, PROBE_ERR_NO_REPLY);
    expect_zero_figures(run.node(0));
    EXPECT_EQ(run.targets[1].status, PROBE_OK);
    EXPECT_EQ(run.node(1).replies, 2);
    EXPECT_EQ(run.node(1).mean_ms, 4.0);
    EXPECT_EQ(run.result.mean_ms, 4.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatisticsUnusableSlot,
                         ::testing::Values(unusable_slot_case{"Short", 0, PROBE_MAGIC},
                                           unusable_slot_case{"WrongMagic", 1, PROBE_MAGIC + 1},
                                           unusable_slot_case{"MagicByteSwapped", 1, 0x46180000u},
                                           unusable_slot_case{"ZeroPayload", 1, 0}),
                         case_name());

TEST(Statistics, SharedAddressGoesToNodeNearerHead) {
    // Both usable at one address: the list starts with the later host target,
    // which takes every datagram.
    test_run run(2);
    // Has to be set before the analysis, since analyse_honest builds the address table from the
    // targets as they stand then.
    run.targets[1].address = run.targets[0].address;
    test_captures captures;
    captures.reply(run.targets[0].address, 1000);
    captures.reply(run.targets[0].address, 3000);
    analyse_honest(&run.result, captures.data(), captures.count());

    EXPECT_EQ(run.targets[0].status, PROBE_ERR_NO_REPLY);
    expect_zero_figures(run.node(0));
    EXPECT_EQ(run.targets[1].status, PROBE_OK);
    EXPECT_EQ(run.node(1).replies, 2);
    EXPECT_EQ(run.node(1).mean_ms, 2.0);
    // Target 0 got no reply and drops out of the run's figures; if it still counted, the loss
    // would be 80 percent, 2 of 10.
    EXPECT_EQ(run.result.loss_percent, 60.0); // one usable target, 2 of 5
}

// A target that failed before the analysis, and whether its address is also that of the usable
// target.
struct failed_target_case {
    const char* name;
    int32_t status;
    bool shares_usable_address;
};

class StatisticsFailedTarget : public ::testing::TestWithParam<failed_target_case> {};

// The failed target is the later one in host order, so its node heads the list. Nearness to the
// head would give it every datagram from a shared address; the usable target gets them only
// because failed targets are passed over.
TEST_P(StatisticsFailedTarget, EndsWithoutReplyAndZeroFigures) {
    const failed_target_case& c = GetParam();
    test_run run(2);
    probe_target& failed = run.targets[1];
    failed.status = c.status;
    if (c.status == PROBE_ERR_UNRESOLVED) {
        failed.address = PLAT_ADDRESS_NONE;
    } else if (c.shares_usable_address) {
        failed.address = run.targets[0].address;
    }
    test_captures captures;
    // A datagram does arrive from the failed target's address. It must be dropped, unless the
    // usable target has the same address and takes it.
    captures.reply(failed.address, 7000);
    captures.reply(run.targets[0].address, 2000);
    analyse_honest(&run.result, captures.data(), captures.count());

    // The earlier failure status does not survive the analysis; it is replaced by the no-reply
    // status.
    EXPECT_EQ(failed.status, PROBE_ERR_NO_REPLY);
    expect_zero_figures(run.node(1));
    const int expected_usable_replies = c.shares_usable_address ? 2 : 1;
    EXPECT_EQ(run.node(0).replies, expected_usable_replies);
    // The run describes the usable target alone.
    const double mean = c.shares_usable_address ? (7.0 + 2.0) / 2.0 : 2.0;
    EXPECT_EQ(run.result.mean_ms, mean);
    // A shared address gives the usable target 2 of 5 replies, otherwise it has 1 of 5. The failed
    // target adds nothing to the expected count in either case.
    EXPECT_EQ(run.result.loss_percent, c.shares_usable_address ? 60.0 : 80.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatisticsFailedTarget,
    ::testing::Values(failed_target_case{"SendFailed", PROBE_ERR_SEND, false},
                      failed_target_case{"Unresolved", PROBE_ERR_UNRESOLVED, false},
                      failed_target_case{"DuplicateOwnAddress", PROBE_ERR_DUPLICATE, false},
                      failed_target_case{"DuplicateOfUsable", PROBE_ERR_DUPLICATE, true}),
    case_name());

TEST(Statistics, NegativeVarianceFromRoundingGivesZeroSpread) {
    // Three replies of 0.003 ms: rms * rms comes out just below mean * mean.
    const double rtt = 3 / 1000.0;
    const double mean = ((0.0 + rtt) + rtt + rtt) / 3.0;
    const double rms = std::sqrt(((rtt * rtt + 0.0) + rtt * rtt + rtt * rtt) / 3.0);
    // The test depends on this rounding. With a variance of zero or above, the square root would
    // work without special handling and the checks below would prove nothing.
    ASSERT_LT(rms * rms - mean * mean, 0.0) << "values no longer round below zero";

    test_run run(1);
    test_captures captures;
    for (int i = 0; i < 3; ++i) {
        captures.reply(run.targets[0].address, 3);
    }
    analyse_honest(&run.result, captures.data(), captures.count());

    const target_result& node = run.node(0);
    EXPECT_EQ(node.mean_ms, mean);
    EXPECT_EQ(node.rms_ms, rms);
    // The square root of a negative number is NaN, which would carry on into the score. A spread
    // of exactly 0 shows that the negative variance was caught before the root.
    EXPECT_EQ(node.stddev_ms, 0.0);
    EXPECT_EQ(node.score, mean * 1.0 + (40.0 * 40.0) * 1.5);
    EXPECT_TRUE(std::isfinite(node.score));
    EXPECT_EQ(run.result.stddev_ms, 0.0);
    EXPECT_EQ(run.result.score, node.score);
}

// With a mean of 0 the spread term of the score would be 0 / 0, which is NaN. The score must be
// the loss term alone: 2 of 5 replies lose 60 percent, and 1.5 x 3600 = 5400.
TEST(Statistics, ZeroRoundTripsNeverDivideByZero) {
    test_run run(1);
    test_captures captures;
    captures.reply(run.targets[0].address, 0);
    captures.reply(run.targets[0].address, 0);
    analyse_honest(&run.result, captures.data(), captures.count());
    EXPECT_EQ(run.node(0).mean_ms, 0.0);
    EXPECT_EQ(run.node(0).stddev_ms, 0.0);
    EXPECT_EQ(run.node(0).score, (60.0 * 60.0) * 1.5);
}

// `bad_slot` needs at least one target, because the slot is sent from the first target's address.
struct no_usable_case {
    const char* name;
    size_t targets;
    bool bad_slot;
};

class StatisticsNoUsableTarget : public ::testing::TestWithParam<no_usable_case> {};

TEST_P(StatisticsNoUsableTarget, RunReportsFullLoss) {
    const no_usable_case& c = GetParam();
    test_run run(c.targets);
    test_captures captures;
    if (c.bad_slot) {
        captures.add(run.targets[0].address, 0, 1000, PROBE_MAGIC, 0);
    }
    analyse_honest(&run.result, captures.data(), captures.count());

    for (size_t i = 0; i < c.targets; ++i) {
        EXPECT_EQ(run.targets[i].status, PROBE_ERR_NO_REPLY);
        expect_zero_figures(run.node(i));
    }
    // Missing replies are not a failure of the run itself: its status stays OK and the loss of 100
    // percent tells the story, with a score of 1.5 x 100 x 100 = 15000.
    EXPECT_EQ(run.result.status, PROBE_OK);
    EXPECT_EQ(run.result.mean_ms, 0.0);
    EXPECT_EQ(run.result.rms_ms, 0.0);
    EXPECT_EQ(run.result.stddev_ms, 0.0);
    EXPECT_EQ(run.result.loss_percent, 100.0);
    EXPECT_EQ(run.result.score, 15000.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatisticsNoUsableTarget,
                         ::testing::Values(no_usable_case{"NothingArrived", 2, false},
                                           no_usable_case{"OnlyShortDatagram", 1, true},
                                           no_usable_case{"EmptyList", 0, false}),
                         case_name());

TEST(Statistics, SlotsBeyondCountAreNotRead) {
    test_run run(1);
    test_captures captures;
    captures.reply(run.targets[0].address, 1000);
    captures.reply(run.targets[0].address, 9000);
    // Both slots echo the same stamp from the same address, so only the count of 1 keeps the
    // second out. Reading it would give 2 replies and a mean of 5 ms.
    analyse_honest(&run.result, captures.data(), 1);
    EXPECT_EQ(run.node(0).replies, 1);
    EXPECT_EQ(run.node(0).mean_ms, 1.0);
}

} // namespace

namespace {

// Which echoes count, by the stamps the senders recorded: target 1 at .2 was
// sent stamps 1000 and 2000, target 2 at .3 was sent 5000.
struct sent_stamp_case {
    const char* name;
    uint8_t source;   // last byte of the slot's source address
    uint32_t sent_us; // the echoed stamp
    // Includes the real reply that every case starts with, so it is at least 1.
    int32_t replies_of_first;
    int32_t replies_of_second;
};

class StatisticsSentStamp : public ::testing::TestWithParam<sent_stamp_case> {};

TEST_P(StatisticsSentStamp, CountsOnlyStampsSentToTheSourceAddress) {
    const sent_stamp_case& c = GetParam();
    test_run run(2);
    test_captures captures;
    captures.add(loopback(2), 1000, 4000); // a real reply of target 1
    // The round trip is 3 ms whatever the stamp, so the reply counts alone show whether this slot
    // was taken.
    captures.add(loopback(c.source), c.sent_us, c.sent_us + 3000);
    std::vector<sent_probe> sent = {{loopback(2), 1000}, {loopback(2), 2000}, {loopback(3), 5000}};
    analyse_with_sent(&run.result, captures.data(), captures.count(), sent);
    EXPECT_EQ(run.node(0).replies, c.replies_of_first);
    EXPECT_EQ(run.node(1).replies, c.replies_of_second);
    // Whatever counted is a 3 ms round trip; nothing else entered the sums.
    EXPECT_EQ(run.node(0).mean_ms, 3.0);
}

// 1500 lies between two stamps that were sent, so a range check would wrongly accept it. An echo
// does not use up its stamp: a second echo of 1000 counts again. A stamp sent to one address is
// worth nothing when it comes from the other.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatisticsSentStamp,
    ::testing::Values(sent_stamp_case{"SentToThisAddress", 2, 2000, 2, 0},
                      sent_stamp_case{"DuplicateOfASentStamp", 2, 1000, 2, 0},
                      sent_stamp_case{"NeverSent", 2, 1500, 1, 0},
                      sent_stamp_case{"SentToAnotherAddress", 2, 5000, 1, 0},
                      sent_stamp_case{"OtherTargetsStampFromItsAddress", 3, 5000, 1, 1},
                      sent_stamp_case{"FirstTargetsStampFromTheOther", 3, 2000, 1, 0}),
    case_name());

// Two usable targets at one address (their ids repeat): a stamp sent to
// either counts for the address, and the node nearer the head takes it.
TEST(Statistics, SharedAddressCountsStampsSentToEitherTarget) {
    test_run run(2);
    run.targets[1].address = run.targets[0].address;
    // With the ids equal as well, the id cannot tell the two targets apart; find_target must still
    // return a separate entry for each.
    run.targets[1].id = run.targets[0].id;
    // The test builds the table itself, so that it can publish one stamp to each target;
    // analyse_with_sent publishes only to the first target of an address.
    address_table* table = new_address_table(run.result.targets, 1);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->address_count, 1);
    EXPECT_EQ(table->addresses[0].target_count, 2);
    table_target* first = find_target(table, &run.targets[0]);
    table_target* second = find_target(table, &run.targets[1]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first, second);
    publish_stamp(first, 1000);
    publish_stamp(second, 7000);
    test_captures captures;
    // Round trips of 2 and 1 ms make the mean 1.5. The third slot would lower it to 1.33 if it
    // counted.
    captures.add(run.targets[0].address, 7000, 9000);
    captures.add(run.targets[0].address, 1000, 2000);
    captures.add(run.targets[0].address, 4000, 5000); // sent to neither
    compute_statistics(&run.result, captures.data(), captures.count(), table);
    free_address_table(table);
    EXPECT_EQ(run.node(1).replies, 2);
    EXPECT_EQ(run.node(1).mean_ms, 1.5);
    EXPECT_EQ(run.targets[0].status, PROBE_ERR_NO_REPLY);
}

} // namespace
