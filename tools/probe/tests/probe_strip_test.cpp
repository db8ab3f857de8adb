// The terminal strips: bins on a shared axis, block heights, the trend's
// scale and the width a terminal gives them.
#include "probe_strip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sets the flag together with the value, as the trend draws a dot for an entry whose flag is
// unset.
probe::optional_ms mean(double ms) {
    probe::optional_ms value;
    value.present = true;
    value.ms = ms;
    return value;
}

// Each strip has as many cells as the width asks for, even with no values. With 1 and 3 on an axis
// from 1 to 3, the values fall in the first and last of five cells. An axis without length puts
// everything in the first cell.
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
        EXPECT_EQ(probe::display_width(probe::distribution_strip(c.values, c.low, c.high, c.width)),
                  static_cast<size_t>(c.width))
            << c.name;
    }
}

// The scale comes from the means present: with 2, a gap and 1, the 2 is drawn full and the 1
// lowest. A list holding only a gap gives a single dot.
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
