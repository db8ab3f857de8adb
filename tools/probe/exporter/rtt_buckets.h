// The bounds of the sorvane_rtt_seconds histogram: their defaults, their
// limits and the reading of --rtt-buckets.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace probe {

// The upper bounds, in seconds, of the sorvane_rtt_seconds buckets when
// --rtt-buckets gives none: a LAN's half millisecond to the 1.5 s the library
// waits for a late reply.
const std::vector<double>& default_rtt_buckets();
constexpr size_t max_rtt_buckets = 64;
constexpr double max_rtt_bucket_seconds = 3600;

// "B1,B2,...": rising plain decimal numbers of seconds, above 0 and at most
// max_rtt_bucket_seconds; +Inf is not written, it is always added. On failure
// returns false and sets *error.
bool parse_rtt_buckets(const std::string& text, std::vector<double>* buckets, std::string* error);

// The defaults as the help shows them: the first two, "...", the last two.
std::string default_rtt_buckets_text();

} // namespace probe
