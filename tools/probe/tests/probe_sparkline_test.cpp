// The terminal strips: bins on a shared axis, block heights, the trend's
// scale and the width a terminal gives them.
#include "cli/watch.h"
#include "output/format.h"
#include "output/sparkline.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The flag must be set along with the value: a default optional_ms counts as no mean at all.
probe::optional_ms mean(double ms) {
    probe::optional_ms value;
    value.present = true;
    value.ms = ms;
    return value;
}

// The fullest bin sets the scale. One value against eight gives the lowest of the eight blocks
// beside a full one, and two against four give a half block. Values off the axis land in the first
// or last bin, and empty bins are spaces.
TEST(Strip, DistributionBinsOnTheGivenAxis) {
    struct {
        const char* name;
        std::vector<double> values;
        double low, high;
        int width;
        const char* strip;
    } cases[] = {
        {"nothing", {}, 0, 10, 4, "    "},
        {"ends of the axis", {1, 3}, 1, 3, 5, "\u2588   \u2588"},
        {"one against eight", {0, 10, 10, 10, 10, 10, 10, 10, 10}, 0, 10, 2, "\u2581\u2588"},
        {"outside the axis clamps", {-5, 50}, 0, 10, 3, "\u2588 \u2588"},
        {"no length: the first bin", {5, 5, 5}, 5, 5, 3, "\u2588  "},
        {"half as many: half height", {1, 1, 9, 9, 9, 9}, 0, 10, 2, "\u2584\u2588"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe::distribution_strip(c.values, c.low, c.high, c.width), c.strip) << c.name;
        // Width is measured in terminal cells because a block character takes three bytes in
        // UTF-8, so the string's size would not match.
        EXPECT_EQ(probe::display_width(probe::distribution_strip(c.values, c.low, c.high, c.width)),
                  static_cast<size_t>(c.width))
            << c.name;
    }
}

// The lowest mean gets the lowest block and the highest a full one; 2 between 1 and 3 lies halfway
// and gets the fifth of eight. Equal means have no range to scale by and get half blocks. A gap is
// a dot and leaves the scale alone.
TEST(Strip, TrendScalesFromTheLowestToTheHighestMean) {
    probe::optional_ms none;
    struct {
        const char* name;
        std::vector<probe::optional_ms> means;
        const char* strip;
    } cases[] = {
        {"rising", {mean(1), mean(2), mean(3)}, "\u2581\u2585\u2588"},
        {"level", {mean(4), mean(4)}, "\u2584\u2584"},
        {"a measurement without a mean", {mean(2), none, mean(1)}, "\u2588\u00b7\u2581"},
        {"none at all", {none}, "\u00b7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe::trend_strip(c.means), c.strip) << c.name;
    }
}

} // namespace

namespace {

// --watch keeps the latest means of each target, oldest first; a measurement
// it did not answer in is a gap, not a zero.
TEST(Strip, WatchKeepsTheLatestMeansOfEachTarget) {
    std::map<uint32_t, std::vector<probe::optional_ms>> recent;
    probe::target_report row;
    row.id = 7;
    for (int i = 1; i <= 4; ++i) {
        probe::measurement result;
        probe::measured_target target;
        target.report = row;
        // The third measurement still carries a mean of 3 below, so the gap can only come from the
        // outcome.
        target.outcome = i == 3 ? probe::target_outcome::no_reply : probe::target_outcome::answered;
        target.report.mean_ms = i;
        result.targets.push_back(target);
        // With a limit of 3, the fourth call pushes out the mean of 1 and leaves 2, a gap and 4.
        // The gap takes up a place like any mean.
        probe::remember_means(result, 3, &recent);
    }
    // A key that was never stored would give a new empty list here, which the size check catches
    // before the elements are read.
    const std::vector<probe::optional_ms>& means = recent[probe::row_key(row)];
    ASSERT_EQ(means.size(), 3u);
    EXPECT_TRUE(means[0].present);
    EXPECT_EQ(means[0].ms, 2);
    EXPECT_FALSE(means[1].present);
    EXPECT_EQ(means[2].ms, 4);
    EXPECT_EQ(probe::trend_strip(means), "\u2581\u00b7\u2588");
}

// With both families one target has two rows, and each keeps its own means.
TEST(Strip, WatchKeepsTheMeansOfEachFamilyApart) {
    std::map<uint32_t, std::vector<probe::optional_ms>> recent;
    probe::measurement result;
    for (const char* address : {"127.0.0.2", "::1"}) {
        probe::measured_target target;
        target.report.id = 1;
        target.report.address_text = address;
        target.outcome = probe::target_outcome::answered;
        // Both rows have id 1 and differ in address text, so row_key has to tell them apart by
        // more than the id. The unlike means, 1 and 9, show a mix-up.
        target.report.mean_ms = target.report.address_text == "::1" ? 9 : 1;
        result.targets.push_back(target);
    }
    probe::remember_means(result, 3, &recent);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[probe::row_key(result.targets[0].report)][0].ms, 1);
    EXPECT_EQ(recent[probe::row_key(result.targets[1].report)][0].ms, 9);
}

} // namespace
