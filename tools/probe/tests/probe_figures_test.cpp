// The derived figures against the cases worked by hand in
// tests/data/derived_figures.json, which the bindings' tests read too.
#include "probe_figures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

// The check on the stream is non-fatal because a fatal gtest assertion cannot be used in a
// function that returns a value. On failure the empty object comes back instead, and the caller's
// ASSERT on "cases" ends the test.
nlohmann::json reference_table() {
    std::ifstream in(SORVANE_DERIVED_FIGURES);
    EXPECT_TRUE(in.good()) << "cannot read " << SORVANE_DERIVED_FIGURES;
    return in.good() ? nlohmann::json::parse(in) : nlohmann::json::object();
}

// Fields are read with at(), which throws on a missing key, so an incomplete record fails the test
// instead of passing as a zero.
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

// A JSON null stands for a figure that does not exist, which differs from a figure of 0. Null has
// to be ruled out first, since get<double>() throws on it.
void expect_figure(const std::string& name, const probe::optional_ms& actual,
                   const nlohmann::json& expected, double tolerance) {
    if (expected.is_null()) {
        EXPECT_FALSE(actual.present) << name << " should be absent, is " << actual.ms;
    } else {
        EXPECT_TRUE(actual.present) << name << " should be " << expected.get<double>();
        EXPECT_NEAR(actual.ms, expected.get<double>(), tolerance) << name;
    }
}

TEST(DerivedFigures, MatchTheCasesWorkedByHand) {
    nlohmann::json table = reference_table();
    ASSERT_TRUE(table.contains("cases"));
    double tolerance = table.at("tolerance").get<double>();
    // A table cut short would let the loop pass with little or nothing checked, so a minimum size
    // is demanded first.
    ASSERT_GE(table.at("cases").size(), 10u);
    for (const nlohmann::json& item : table.at("cases")) {
        // Every case runs in one test, so the trace is what tells which one a failure belongs to.
        SCOPED_TRACE(item.at("name").get<std::string>());
        const nlohmann::json& expected = item.at("expected");
        probe::derived_figures figures = probe::derive_figures(outcomes_of(item.at("outcomes")));
        // Counts have to match exactly; only percentages and times get the table's tolerance.
        EXPECT_EQ(figures.probes, expected.at("probes").get<uint32_t>());
        EXPECT_EQ(figures.unique_replies, expected.at("unique_replies").get<uint32_t>());
        EXPECT_EQ(figures.duplicates, expected.at("duplicates").get<uint32_t>());
        EXPECT_EQ(figures.lost, expected.at("lost").get<uint32_t>());
        EXPECT_EQ(figures.reordered, expected.at("reordered").get<uint32_t>());
        EXPECT_NEAR(figures.unique_loss_percent(), expected.at("unique_loss_percent").get<double>(),
                    tolerance);
        expect_figure("min", figures.min, expected.at("min_ms"), tolerance);
        expect_figure("median", figures.median, expected.at("median_ms"), tolerance);
        expect_figure("p90", figures.p90, expected.at("p90_ms"), tolerance);
        expect_figure("p99", figures.p99, expected.at("p99_ms"), tolerance);
        expect_figure("max", figures.max, expected.at("max_ms"), tolerance);
        expect_figure("jitter", figures.jitter, expected.at("jitter_ms"), tolerance);
        expect_figure("ipdv", figures.ipdv, expected.at("ipdv_ms"), tolerance);
    }
}

// The exporter's quantile gauges read any fraction, not only the table's.
TEST(DerivedFigures, QuantileEndsAndOutOfRangeFractions) {
    std::vector<double> sorted = {2, 4, 8};
    EXPECT_EQ(probe::quantile_of_sorted(sorted, 0), 2);
    EXPECT_EQ(probe::quantile_of_sorted(sorted, 1), 8);
    // The position is 0.75 * (3 - 1) = 1.5, halfway between 4 and 8, hence 6.
    EXPECT_EQ(probe::quantile_of_sorted(sorted, 0.75), 6);
    // Fractions outside 0 to 1 give the nearest end, and an empty vector gives 0 rather than an
    // access out of bounds.
    EXPECT_EQ(probe::quantile_of_sorted(sorted, -1), 2);
    EXPECT_EQ(probe::quantile_of_sorted(sorted, 2), 8);
    EXPECT_EQ(probe::quantile_of_sorted({}, 0.5), 0);
}

} // namespace
