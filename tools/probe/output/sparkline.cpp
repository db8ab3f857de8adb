/*
 * Turns numbers into one-line strings of UTF-8 block characters. distribution_strip counts values
 * into bins and scales each count against the fullest, while trend_strip takes its scale from
 * range_of and gives every entry exactly one character. A strip has more bytes than characters, so
 * display_width counts what the terminal shows.
 */
#include "output/sparkline.h"

#include <algorithm>
#include <cmath>

namespace probe {

namespace {

const char* const blocks[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                              "\u2585", "\u2586", "\u2587", "\u2588"};
const char* const middle_dot = "\u00b7";

// 1 to 8 for a share above 0, rounded up so that a single sample shows.
const char* block_for(double share) {
    // With a share of 0.3, 2.4 rounds up to level 3, which is blocks[2].
    int level = static_cast<int>(std::ceil(std::clamp(share, 0.0, 1.0) * 8));
    return blocks[std::clamp(level, 1, 8) - 1];
}

} // namespace

std::string distribution_strip(const std::vector<double>& values_ms, double axis_min,
                               double axis_max, int width) {
    std::vector<int> counts(static_cast<size_t>(std::max(width, 1)), 0);
    double span = axis_max - axis_min;
    for (double value : values_ms) {
        double position = span > 0 ? (value - axis_min) / span : 0.0;
        auto bin = static_cast<long>(std::floor(position * static_cast<double>(counts.size())));
        // A value equal to axis_max lands one past the end: on an axis of 0 to 100 with 20 bins,
        // 100 gives bin 20, clamped to 19.
        bin = std::clamp(bin, 0L, static_cast<long>(counts.size()) - 1);
        ++counts[static_cast<size_t>(bin)];
    }
    // Without values this is 0, but then every count is 0 too and the division below is not
    // reached.
    int fullest = *std::max_element(counts.begin(), counts.end());
    std::string strip;
    for (int count : counts) {
        strip += count == 0 ? " " : block_for(static_cast<double>(count) / fullest);
    }
    return strip;
}

bool range_of(const std::vector<optional_ms>& means, double* low, double* high) {
    bool any = false;
    for (const optional_ms& mean : means) {
        if (mean.present) {
            *low = any ? std::min(*low, mean.ms) : mean.ms;
            *high = any ? std::max(*high, mean.ms) : mean.ms;
            any = true;
        }
    }
    return any;
}

std::string trend_strip(const std::vector<optional_ms>& means) {
    double low = 0, high = 0;
    // The result can be ignored: when no mean is present, every entry takes the dot branch and the
    // zeros go unused.
    range_of(means, &low, &high);
    std::string strip;
    for (const optional_ms& mean : means) {
        if (!mean.present) {
            strip += middle_dot;
        } else if (high > low) {
            // The lowest mean gets the lowest block, the highest the full one.
            strip += blocks[static_cast<int>(std::lround((mean.ms - low) / (high - low) * 7))];
        } else {
            strip += blocks[3];
        }
    }
    return strip;
}

size_t display_width(const std::string& text) {
    size_t width = 0;
    for (unsigned char byte : text) {
        // Continuation bytes have 10 as their top two bits, so only the first byte of a character
        // adds to the width.
        width += (byte & 0xC0) != 0x80 ? 1 : 0;
    }
    return width;
}

} // namespace probe
