/*
 * Turns a comma-separated list of bounds into numbers, and supplies the default list and a
 * shortened text of it. The parser checks each part as it reads it and stops at the first fault.
 * The caller's vector is written only once the whole text has passed, so a failure leaves it as it
 * was.
 */
#include "exporter/rtt_buckets.h"

#include "domain/target.h"

#include <cstdio>
#include <cstdlib>

namespace probe {

const std::vector<double>& default_rtt_buckets() {
    static const std::vector<double> buckets = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                                0.05,   0.1,   0.2,   0.5,   1,    2};
    return buckets;
}

bool parse_rtt_buckets(const std::string& text, std::vector<double>* buckets, std::string* error) {
    std::vector<double> bounds;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string part =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        char* end = nullptr;
        double bound = std::strtod(part.c_str(), &end);
        // Plain decimals only: no "inf", "nan" or hexadecimal.
        bool plain =
            !part.empty() && part.find_first_not_of("0123456789.eE+-") == std::string::npos;
        // The test on end refuses text made of permitted characters that is still no number: "1-2"
        // stops at the minus. "1e999" overflows to infinity and fails the upper limit.
        if (!plain || *end != '\0' || !(bound > 0 && bound <= max_rtt_bucket_seconds)) {
            *error = "--rtt-buckets: " + in_quotes(part) +
                     " is not a number of seconds above 0 and at most " +
                     number_text(max_rtt_bucket_seconds);
            return false;
        }
        if (!bounds.empty() && !(bound > bounds.back())) {
            *error = "--rtt-buckets: the bounds must rise, and " + in_quotes(part) +
                     " does not rise above the one before";
            return false;
        }
        bounds.push_back(bound);
        if (bounds.size() > max_rtt_buckets) {
            *error = "--rtt-buckets: at most " + std::to_string(max_rtt_buckets) + " bounds";
            return false;
        }
        if (comma == std::string::npos) {
            break;
        }
        // After a trailing comma the next part is empty, and so refused.
        start = comma + 1;
    }
    *buckets = bounds;
    return true;
}

std::string default_rtt_buckets_text() {
    const std::vector<double>& bounds = default_rtt_buckets();
    std::string text;
    for (size_t i = 0; i < bounds.size(); ++i) {
        // Of the 12 defaults, indexes 2 to 9 are left out; with four bounds or fewer none would
        // be.
        if (i >= 2 && i + 2 < bounds.size()) {
            if (i == 2) {
                text += ",...";
            }
            continue;
        }
        text += (text.empty() ? "" : ",") + number_text(bounds[i]);
    }
    return text;
}

} // namespace probe
