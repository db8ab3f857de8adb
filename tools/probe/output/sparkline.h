// One-line pictures for a terminal, drawn with the eight block characters
// U+2581 to U+2588 (UTF-8): a target's distribution of round trips on an axis
// shared by the table, and the trend of its recent means.
#pragma once

#include "measurement/figures.h"

#include <string>
#include <vector>

namespace probe {

constexpr int strip_width = 20;

// A histogram of `values_ms` in `width` equal bins from `axis_min` to
// `axis_max` (values outside fall into the end bins); each bin's block is as
// tall as its count against the fullest bin's, an empty bin a blank. All
// values in the first bin when the axis has no length.
std::string distribution_strip(const std::vector<double>& values_ms, double axis_min,
                               double axis_max, int width = strip_width);

// Oldest first, one block a mean scaled from the lowest to the highest of
// them (half height when they are all equal); a measurement without a mean
// is a middle dot.
std::string trend_strip(const std::vector<optional_ms>& means);

// The lowest and highest of the means that are present; false when none is.
bool range_of(const std::vector<optional_ms>& means, double* low, double* high);

// Characters as a terminal shows them: UTF-8 continuation bytes do not count.
size_t display_width(const std::string& text);

} // namespace probe
