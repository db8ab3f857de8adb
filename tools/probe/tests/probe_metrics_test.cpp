// The exposition's distribution series: the histogram of first replies, the
// quantiles, copies and the loss counted over unique replies, from probe
// outcomes built by hand; and the --rtt-buckets list.
#include "cli/command_line.h"
#include "exporter/metrics.h"
#include "probe_figure_list.h"
#include "probe_figures_fixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using lines = std::vector<std::string>;

// The fields are filled by position: sequence, a value that rises by 10000 with the sequence
// (sequence 3 gets 1030000), round trip in microseconds, arrival order and copy number. A first
// reply has copy 0; a repeat of the same sequence passes a positive one.
probe_outcome reply(uint32_t sequence, uint32_t rtt_us, uint32_t arrival, int32_t copy = 0) {
    return probe_outcome{sequence, 1000000 + sequence * 10000, rtt_us, arrival, copy};
}
// An arrival of 0 is also what the first reply of a run has, so it is the copy number of -1 that
// sets a lost probe apart.
probe_outcome lost(uint32_t sequence) {
    return probe_outcome{sequence, 1000000 + sequence * 10000, 0, 0, -1};
}

// The reply count is passed in and not taken from the outcomes, because the two may differ on
// purpose: a target can have 5 replies reported and no outcomes kept.
probe::measured_target target(uint32_t id, probe::target_outcome outcome,
                              std::vector<probe_outcome> outcomes, int32_t replies) {
    probe::measured_target t;
    t.report.id = id;
    t.report.rank = static_cast<int>(id);
    // Anything that is neither answered nor unresolved gets the no-reply status.
    t.report.status = outcome == probe::target_outcome::answered     ? PROBE_OK
                      : outcome == probe::target_outcome::unresolved ? PROBE_ERR_UNRESOLVED
                                                                     : PROBE_ERR_NO_REPLY;
    t.report.replies = replies;
    t.outcome = outcome;
    t.outcomes = std::move(outcomes);
    // This has to follow the move and read the member: the parameter has given up its contents by
    // now.
    t.figures = probe_test::figures_of(t.outcomes);
    return t;
}

// Five probes: 0.5 ms, 1 ms (and a copy 9 ms late), 1.001 ms, lost, 2.6 s.
std::vector<probe_outcome> five_probes() {
    // The list runs by sequence, with the copy right after the reply it repeats. The arrival
    // numbers tell another story: the copy came last, as number 4, after the reply to probe 4.
    return {reply(0, 500, 0),  reply(1, 1000, 1), reply(1, 9000, 4, 1),
            reply(2, 1001, 2), lost(3),           reply(4, 2600000, 3)};
}

// These three counts stay the same whatever the targets hold; the test with 100 probes goes
// through here too.
probe::measurement measurement_of(std::vector<probe::measured_target> targets) {
    probe::measurement result;
    result.rounds = 1;
    result.runs = 1;
    result.expected_replies = 5;
    result.targets = std::move(targets);
    return result;
}

// Returns the samples of one series in the order they were printed. The name must be followed by a
// label set or a blank, so asking for sorvane_rtt_seconds_sum cannot bring in a longer name that
// starts the same way, and "# TYPE" lines are passed over.
lines sample_lines(const std::string& text, const std::string& name) {
    lines found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // compare() cuts its range at the end of the line, so a line shorter than the name is
        // simply unequal.
        if (line.compare(0, name.size() + 1, name + "{") == 0 ||
            line.compare(0, name.size() + 1, name + " ") == 0) {
            found.push_back(line);
        }
    }
    return found;
}

TEST(DistributionSeries, HistogramCountsEachProbesFirstReplyInTheGivenBuckets) {
    probe::measurement result =
        measurement_of({target(1, probe::target_outcome::answered, five_probes(), 5)});
    // Bounds are in seconds, outcomes in microseconds. Buckets are cumulative: 500 us lands on the
    // first bound, 1000 us on the second, 1001 us just misses the second and is first counted at
    // 0.0025, and 2.6 s is first counted at 3600.
    std::string text = probe::probe_metrics_text(result, {"a:7"}, {0.0005, 0.001, 0.0025, 3600});
    // A bound holds the round trips up to and including it; the copy is not
    // a round trip of its own, the lost probe none at all.
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_seconds_bucket"),
              (lines{"sorvane_rtt_seconds_bucket{target=\"a:7\",le=\"0.0005\"} 1",
                     "sorvane_rtt_seconds_bucket{target=\"a:7\",le=\"0.001\"} 2",
                     "sorvane_rtt_seconds_bucket{target=\"a:7\",le=\"0.0025\"} 3",
                     "sorvane_rtt_seconds_bucket{target=\"a:7\",le=\"3600\"} 4",
                     "sorvane_rtt_seconds_bucket{target=\"a:7\",le=\"+Inf\"} 4"}));
    // 500 + 1000 + 1001 + 2600000 us is 2.602501 s. Adding the copy's 9000 us would give 2.611501.
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_seconds_sum"),
              (lines{"sorvane_rtt_seconds_sum{target=\"a:7\"} 2.602501"}));
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_seconds_count"),
              (lines{"sorvane_rtt_seconds_count{target=\"a:7\"} 4"}));
    EXPECT_NE(text.find("# TYPE sorvane_rtt_seconds histogram\n"), std::string::npos);

    EXPECT_EQ(sample_lines(text, "sorvane_rtt_min_seconds"),
              (lines{"sorvane_rtt_min_seconds{target=\"a:7\"} 0.0005"}));
    // With four round trips the median is the mean of the middle two: 1000 and 1001 us give 1000.5
    // us. Counting the copy would make it 1001 us.
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_median_seconds"),
              (lines{"sorvane_rtt_median_seconds{target=\"a:7\"} 0.0010005"}));
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_max_seconds"),
              (lines{"sorvane_rtt_max_seconds{target=\"a:7\"} 2.6"}));
    EXPECT_EQ(sample_lines(text, "sorvane_duplicate_replies"),
              (lines{"sorvane_duplicate_replies{target=\"a:7\"} 1"}));
    EXPECT_EQ(sample_lines(text, "sorvane_unique_replies"),
              (lines{"sorvane_unique_replies{target=\"a:7\"} 4"}));
}

TEST(DistributionSeries, DefaultBucketsSpanLanToTheLibrarysWait) {
    // The same outcomes as above, but no bucket list is passed, so the bounds read back are the
    // defaults.
    probe::measurement result =
        measurement_of({target(1, probe::target_outcome::answered, five_probes(), 5)});
    std::string text = probe::probe_metrics_text(result, {"a:7"});
    lines bounds;
    for (const std::string& line : sample_lines(text, "sorvane_rtt_seconds_bucket")) {
        // The 4 skips the label name, the equals sign and the opening quote, which leaves the
        // position of the bound's first character.
        size_t le = line.find("le=\"") + 4;
        bounds.push_back(line.substr(le, line.find('"', le) - le));
    }
    EXPECT_EQ(bounds, (lines{"0.0005", "0.001", "0.002", "0.005", "0.01", "0.02", "0.05", "0.1",
                             "0.2", "0.5", "1", "2", "+Inf"}));
}

// The case copies hide: 24 of 100 probes lost and 23 copies sent into the
// gaps. The library counts 99 replies, a loss of 1 %; the unique-reply series
// show the 24 %.
TEST(DistributionSeries, CopiesDoNotHideLossInTheUniqueReplySeries) {
    std::vector<probe_outcome> outcomes;
    uint32_t arrival = 0;
    for (uint32_t sequence = 0; sequence < 100; ++sequence) {
        // Hits 1, 5, ... 93, which is 24 sequences. A lost probe leaves the arrival counter alone,
        // so arrivals stay without gaps.
        if (sequence % 4 == 1 && sequence < 96) {
            outcomes.push_back(lost(sequence));
            continue;
        }
        outcomes.push_back(reply(sequence, 5000, arrival++));
        // Hits 2, 6, ... 90, which is 23 sequences. With the 76 first replies that makes the 99
        // replies passed to target() below.
        if (sequence % 4 == 2 && sequence < 92) {
            outcomes.push_back(reply(sequence, 5100, arrival++, 1));
        }
    }
    probe::measured_target t = target(1, probe::target_outcome::answered, outcomes, 99);
    // target() does not work out the loss percentage of the report, so it is set by hand to what
    // 99 replies to 100 probes give.
    t.report.loss_percent = 1;
    // The built outcomes are checked before the text is, so a slip in the loop above stops the
    // test here and is not taken for a wrong series.
    ASSERT_EQ(t.figures.lost, 24u);
    ASSERT_EQ(t.figures.duplicates, 23u);
    std::string text = probe::probe_metrics_text(measurement_of({t}), {"b:7"});
    // This series follows the report's percentage, 1 % as 0.01, while the unique one below is 24
    // lost of 100 sent.
    EXPECT_EQ(sample_lines(text, "sorvane_loss_ratio"),
              (lines{"sorvane_loss_ratio{target=\"b:7\"} 0.01"}));
    EXPECT_EQ(sample_lines(text, "sorvane_unique_loss_ratio"),
              (lines{"sorvane_unique_loss_ratio{target=\"b:7\"} 0.24"}));
    EXPECT_EQ(sample_lines(text, "sorvane_duplicate_replies"),
              (lines{"sorvane_duplicate_replies{target=\"b:7\"} 23"}));
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_seconds_count"),
              (lines{"sorvane_rtt_seconds_count{target=\"b:7\"} 76"}));
}

// A probed target that answered nothing has an empty histogram and a unique
// loss of 1, no quantiles; a target never probed, or one whose outcomes were
// not kept, has none of these series (a 0 would read as "no loss").
TEST(DistributionSeries, OnlyProbedTargetsWithOutcomesHaveTheSeries) {
    // Names are matched to targets by position: "silent:7" has five lost probes, "nowhere:7" never
    // resolved, and "kept:7" has replies in its report but an empty outcome list.
    probe::measurement result = measurement_of({
        target(1, probe::target_outcome::no_reply, {lost(0), lost(1), lost(2), lost(3), lost(4)},
               0),
        target(2, probe::target_outcome::unresolved, {}, 0),
        target(3, probe::target_outcome::answered, {}, 5),
    });
    std::string text =
        probe::probe_metrics_text(result, {"silent:7", "nowhere:7", "kept:7"}, {0.001});
    // The whole list is compared, so a line for either of the other two targets would fail the
    // test as well as a wrong count.
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_seconds_bucket"),
              (lines{"sorvane_rtt_seconds_bucket{target=\"silent:7\",le=\"0.001\"} 0",
                     "sorvane_rtt_seconds_bucket{target=\"silent:7\",le=\"+Inf\"} 0"}));
    EXPECT_EQ(sample_lines(text, "sorvane_rtt_seconds_sum"),
              (lines{"sorvane_rtt_seconds_sum{target=\"silent:7\"} 0"}));
    EXPECT_EQ(sample_lines(text, "sorvane_unique_loss_ratio"),
              (lines{"sorvane_unique_loss_ratio{target=\"silent:7\"} 1"}));
    EXPECT_EQ(sample_lines(text, "sorvane_duplicate_replies"),
              (lines{"sorvane_duplicate_replies{target=\"silent:7\"} 0"}));
    // The figures that need a reply have no series.
    size_t optional = 0;
    // The names come from the figure list, so an optional figure added there is checked here
    // without a change to the test. Figures without a gauge name are skipped, having no series to
    // look for.
    for (const probe_test::listed_figure& figure : probe_test::listed_figures()) {
        if (figure.optional && !figure.gauge.empty()) {
            EXPECT_EQ(sample_lines(text, figure.gauge), lines{}) << figure.gauge;
            ++optional;
        }
    }
    // Without this, a list that could not be read would leave the loop empty and the test would
    // pass having checked nothing.
    EXPECT_GT(optional, 0u) << "cannot read " << probe_test::figure_list_path();
}

struct bucket_case {
    const char* text;
    std::vector<double> bounds; // empty: refused
};

class RttBuckets : public ::testing::TestWithParam<bucket_case> {};

TEST_P(RttBuckets, RisingPlainSecondsOnly) {
    std::vector<double> bounds;
    std::string error;
    // An accepted list must match in values and order; a refused one must give an error that
    // starts with the option's name, which rfind() from position 0 tests.
    bool accepted = probe::parse_rtt_buckets(GetParam().text, &bounds, &error);
    if (GetParam().bounds.empty()) {
        EXPECT_FALSE(accepted);
        EXPECT_EQ(error.rfind("--rtt-buckets: ", 0), 0u) << error;
    } else {
        EXPECT_TRUE(accepted) << error;
        EXPECT_EQ(bounds, GetParam().bounds);
    }
}

// Gives "1,2,3" for 3. The values rise and stay far below 3600, so the number of bounds is the one
// thing that can get such a list refused.
std::string many_bounds(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        text += (i > 1 ? "," : "") + std::to_string(i);
    }
    return text;
}
const std::string SIXTY_FOUR = many_bounds(64);
// The case table keeps a bare pointer into this string, so it has to live as long as the tests
// run; a temporary would leave the pointer dangling.
const std::string SIXTY_FIVE = many_bounds(65);

// The accepted cases reach the top bound of 3600 and allow exponents. The refused ones include
// 3601, equal neighbours, hexadecimal, a leading blank and a unit, forms that a plain strtod()
// call would partly let through.
INSTANTIATE_TEST_SUITE_P(
    Lists, RttBuckets,
    ::testing::Values(bucket_case{"0.001", {0.001}},
                      bucket_case{"0.0005,0.001,2.5,3600", {0.0005, 0.001, 2.5, 3600}},
                      bucket_case{"1e-3,2E-3", {0.001, 0.002}}, bucket_case{"", {}},
                      bucket_case{",", {}}, bucket_case{"0.001,", {}}, bucket_case{"1,,2", {}},
                      bucket_case{"0", {}}, bucket_case{"-0.001", {}}, bucket_case{"3601", {}},
                      bucket_case{"0.01,0.001", {}}, bucket_case{"0.001,0.001", {}},
                      bucket_case{"inf", {}}, bucket_case{"nan", {}}, bucket_case{"0x1p-3", {}},
                      bucket_case{" 0.1", {}}, bucket_case{"0.1s", {}},
                      bucket_case{SIXTY_FIVE.c_str(), {}}));

TEST(RttBucketsOption, SixtyFourBoundsFitAndTheOptionNeedsServe) {
    std::vector<double> bounds;
    std::string error;
    EXPECT_TRUE(probe::parse_rtt_buckets(SIXTY_FOUR, &bounds, &error)) << error;
    EXPECT_EQ(bounds.size(), 64u);

    const char* serve[] = {"sorvane-probe", "--serve", "127.0.0.1:0", "--rtt-buckets",
                           "0.001,0.01"};
    probe::parse_outcome parsed = probe::parse_command_line(5, serve);
    ASSERT_TRUE(parsed.run) << parsed.error;
    EXPECT_EQ(parsed.opts.rtt_buckets, (std::vector<double>{0.001, 0.01}));

    const char* alone[] = {"sorvane-probe", "--rtt-buckets", "0.001", "127.0.0.2"};
    parsed = probe::parse_command_line(4, alone);
    EXPECT_FALSE(parsed.run);
    EXPECT_EQ(parsed.error, "--rtt-buckets applies to --serve only");

    // The bounds accepted above in reverse order: the refusal must come through the full command
    // line, not just from the list parser.
    const char* falling[] = {"sorvane-probe", "--serve", "127.0.0.1:0", "--rtt-buckets",
                             "0.01,0.001"};
    parsed = probe::parse_command_line(5, falling);
    EXPECT_FALSE(parsed.run);
    EXPECT_NE(parsed.error.find("must rise"), std::string::npos) << parsed.error;
}

} // namespace
