// The measurement entry's derived figures against the cases worked by hand
// in tests/data/derived_figures.json, which the prober's and the bindings'
// tests read too; the list's pooled figures; the run-length formula; the
// ranking and merging of reports across runs.
#include "measure/figures.h"
#include "measure/merge.h"
#include "measure/run_length.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

nlohmann::json reference_table() {
    std::ifstream in(SORVANE_DERIVED_FIGURES);
    EXPECT_TRUE(in.good()) << "cannot read " << SORVANE_DERIVED_FIGURES;
    return in.good() ? nlohmann::json::parse(in) : nlohmann::json::object();
}

std::vector<probe_outcome> outcomes_of(const nlohmann::json& records) {
    std::vector<probe_outcome> outcomes;
    for (const nlohmann::json& record : records) {
        probe_outcome outcome{};
        outcome.sequence = record.at("sequence").get<uint32_t>();
        outcome.sent_us = record.at("sent_us").get<uint32_t>();
        outcome.rtt_us = record.at("rtt_us").get<uint32_t>();
        outcome.arrival = record.at("arrival").get<uint32_t>();
        outcome.copy = record.at("copy").get<int32_t>();
        outcomes.push_back(outcome);
    }
    return outcomes;
}

void expect_figure(const std::string& name, bool present, double actual,
                   const nlohmann::json& expected, double tolerance) {
    if (expected.is_null()) {
        EXPECT_FALSE(present) << name << " should be absent, is " << actual;
        EXPECT_EQ(actual, 0.0) << name;
    } else {
        EXPECT_TRUE(present) << name << " should be " << expected.get<double>();
        EXPECT_NEAR(actual, expected.get<double>(), tolerance) << name;
    }
}

TEST(MeasureFigures, MatchTheCasesWorkedByHand) {
    nlohmann::json table = reference_table();
    ASSERT_TRUE(table.contains("cases"));
    double tolerance = table.at("tolerance").get<double>();
    ASSERT_GE(table.at("cases").size(), 10u);
    for (const nlohmann::json& item : table.at("cases")) {
        SCOPED_TRACE(item.at("name").get<std::string>());
        const nlohmann::json& expected = item.at("expected");
        std::vector<probe_outcome> outcomes = outcomes_of(item.at("outcomes"));
        sorvane_figures f = {};
        derive_figures(outcomes.data(), static_cast<uint32_t>(outcomes.size()), &f);
        EXPECT_EQ(f.probes, expected.at("probes").get<uint32_t>());
        EXPECT_EQ(f.unique_replies, expected.at("unique_replies").get<uint32_t>());
        EXPECT_EQ(f.duplicates, expected.at("duplicates").get<uint32_t>());
        EXPECT_EQ(f.lost, expected.at("lost").get<uint32_t>());
        EXPECT_EQ(f.reordered, expected.at("reordered").get<uint32_t>());
        EXPECT_NEAR(f.unique_loss_percent, expected.at("unique_loss_percent").get<double>(),
                    tolerance);
        bool quantiles = (f.present & SORVANE_HAS_QUANTILES) != 0;
        expect_figure("min", quantiles, f.min_ms, expected.at("min_ms"), tolerance);
        expect_figure("median", quantiles, f.median_ms, expected.at("median_ms"), tolerance);
        expect_figure("p90", quantiles, f.p90_ms, expected.at("p90_ms"), tolerance);
        expect_figure("p99", quantiles, f.p99_ms, expected.at("p99_ms"), tolerance);
        expect_figure("max", quantiles, f.max_ms, expected.at("max_ms"), tolerance);
        expect_figure("jitter", (f.present & SORVANE_HAS_JITTER) != 0, f.jitter_ms,
                      expected.at("jitter_ms"), tolerance);
        expect_figure("ipdv", (f.present & SORVANE_HAS_IPDV) != 0, f.ipdv_ms,
                      expected.at("ipdv_ms"), tolerance);
        EXPECT_EQ(f.present & SORVANE_HAS_SCORE, 0u) << "the library's figures are the run's";
    }
}

// Two targets pooled: the counts add up, the order statistics are over every
// first reply of both, jitter and ipdv the mean of the targets' own.
TEST(MeasureFigures, PoolsTheListOverItsTargets) {
    std::vector<probe_outcome> a = {{0, 0, 1000, 0, 0}, {1, 10, 3000, 1, 0}, {1, 10, 3500, 2, 1}};
    std::vector<probe_outcome> b = {{0, 0, 2000, 0, 0}, {1, 10, 0, 0, -1}, {2, 20, 6000, 1, 0}};
    sorvane_figures fa = {}, fb = {}, pooled = {};
    derive_figures(a.data(), 3, &fa);
    derive_figures(b.data(), 3, &fb);
    std::vector<uint32_t> rtts;
    append_first_replies(a.data(), 3, &rtts);
    append_first_replies(b.data(), 3, &rtts);
    pool_figures({&fa, &fb}, &rtts, &pooled);
    EXPECT_EQ(pooled.probes, 5u);
    EXPECT_EQ(pooled.unique_replies, 4u);
    EXPECT_EQ(pooled.duplicates, 1u);
    EXPECT_EQ(pooled.lost, 1u);
    EXPECT_EQ(pooled.unique_loss_percent, 20.0);
    EXPECT_EQ(pooled.min_ms, 1.0);
    EXPECT_EQ(pooled.median_ms, 2.5); // 1, 2, 3, 6
    EXPECT_EQ(pooled.max_ms, 6.0);
    EXPECT_EQ(pooled.jitter_ms, (fa.jitter_ms + fb.jitter_ms) / 2);
    EXPECT_EQ(pooled.ipdv_ms, fa.ipdv_ms); // b has no consecutive pair answered
    EXPECT_EQ(pooled.present, SORVANE_HAS_QUANTILES | SORVANE_HAS_JITTER | SORVANE_HAS_IPDV);
}

// A target with one reply has no jitter or ipdv: the pooled ones are the
// mean over the targets that have them, not over every target; none of them
// leaves both absent.
TEST(MeasureFigures, PoolsJitterOnlyOverTargetsThatHaveIt) {
    std::vector<probe_outcome> a = {{0, 0, 1000, 0, 0}, {1, 10, 3000, 1, 0}};
    std::vector<probe_outcome> b = {{0, 0, 5000, 0, 0}, {1, 10, 2000, 1, 0}};
    std::vector<probe_outcome> single = {{0, 0, 4000, 0, 0}, {1, 10, 0, 0, -1}};
    sorvane_figures fa = {}, fb = {}, fs = {};
    derive_figures(a.data(), 2, &fa);
    derive_figures(b.data(), 2, &fb);
    derive_figures(single.data(), 2, &fs);
    ASSERT_NE(fa.present & SORVANE_HAS_JITTER, 0u);
    ASSERT_NE(fb.present & SORVANE_HAS_JITTER, 0u);
    ASSERT_EQ(fs.present & (SORVANE_HAS_JITTER | SORVANE_HAS_IPDV), 0u);
    std::vector<uint32_t> rtts = {1000, 3000, 5000, 2000, 4000};
    sorvane_figures pooled = {};
    pool_figures({&fs, &fa, &fs, &fb}, &rtts, &pooled);
    EXPECT_EQ(pooled.jitter_ms, (fa.jitter_ms + fb.jitter_ms) / 2);
    EXPECT_EQ(pooled.ipdv_ms, (fa.ipdv_ms + fb.ipdv_ms) / 2);

    std::vector<uint32_t> alone = {4000};
    sorvane_figures none = {};
    pool_figures({&fs, &fs}, &alone, &none);
    EXPECT_EQ(none.present & (SORVANE_HAS_JITTER | SORVANE_HAS_IPDV), 0u);
    EXPECT_EQ(none.jitter_ms, 0.0);
    EXPECT_EQ(none.ipdv_ms, 0.0);
}

// The formula the prober has always shown: 10 ms + ceil(N/2) x (10 rounds +
// 5) ms + 1.5 s; nothing for no target.
TEST(MeasureRunLength, FollowsTheSendersSchedule) {
    EXPECT_DOUBLE_EQ(expected_run_seconds(1, 10), (10 + 105 + 1500) / 1000.0);
    EXPECT_DOUBLE_EQ(expected_run_seconds(3, 1), (10 + 2 * 15 + 1500) / 1000.0);
    EXPECT_DOUBLE_EQ(expected_run_seconds(10000, 1), (10 + 5000 * 15 + 1500) / 1000.0);
    EXPECT_EQ(expected_run_seconds(0, 10), 0.0);
    // Two senders serve the targets in turn: a second target costs nothing,
    // a third a turn.
    EXPECT_DOUBLE_EQ(expected_run_seconds(2, 10), 1.615);
    EXPECT_DOUBLE_EQ(expected_run_seconds(3, 10), 1.720);
    EXPECT_DOUBLE_EQ(expected_run_seconds(4, 10), 1.720);
    EXPECT_DOUBLE_EQ(expected_run_seconds(1, 1), 1.525);
    EXPECT_DOUBLE_EQ(expected_run_seconds(2, 1000), 11.515);
}

// The prober's quantile gauges and the table read any fraction, its ends
// included; one outside [0, 1] reads as the nearer end.
TEST(MeasureFigures, QuantileEndsAndOutOfRangeFractions) {
    std::vector<double> sorted = {2, 4, 8};
    EXPECT_EQ(quantile_of_sorted(sorted, 0), 2);
    EXPECT_EQ(quantile_of_sorted(sorted, 1), 8);
    EXPECT_EQ(quantile_of_sorted(sorted, 0.75), 6);
    EXPECT_EQ(quantile_of_sorted(sorted, -1), 2);
    EXPECT_EQ(quantile_of_sorted(sorted, 2), 8);
    EXPECT_EQ(quantile_of_sorted({}, 0.5), 0);
}

sorvane_target_report report(uint32_t id, int32_t status, double score, uint32_t run) {
    sorvane_target_report r = {};
    r.id = id;
    r.endpoint_index = id - 1;
    r.status = status;
    r.figures.score = score;
    r.run = run;
    return r;
}

// Answered by score, ties to the earlier run and then the run's own order;
// the rest in the order given. The reports move into rank order.
TEST(MeasureRanking, AnsweredByScoreThenTheRestInListOrder) {
    std::vector<sorvane_target_report> reports = {report(1, PROBE_ERR_NO_REPLY, 0, 1),
                                                  report(2, PROBE_OK, 5.0, 2),
                                                  report(3, PROBE_OK, 5.0, 1),
                                                  report(4, PROBE_ERR_UNRESOLVED, 0, 0),
                                                  report(5, PROBE_OK, 1.0, 2),
                                                  report(6, PROBE_OK, 5.0, 1),
                                                  report(7, PROBE_ERR_NOT_MEASURED, 0, 3)};
    // In run 1, 6 ranked before 3 (the library's order for equal scores).
    std::vector<uint32_t> library_rank = {3, 2, 2, 0, 1, 1, 1};
    rank_reports(reports.data(), static_cast<uint32_t>(reports.size()), library_rank);
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < reports.size(); ++i) {
        ids.push_back(reports[i].id);
        EXPECT_EQ(reports[i].rank, i + 1);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{5, 6, 3, 2, 1, 4, 7}));
}

} // namespace
