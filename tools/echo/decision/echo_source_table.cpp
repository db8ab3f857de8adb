#include "decision/echo_source_table.h"

namespace echo {

void refill(token_bucket* bucket, double rate, double capacity, uint64_t now_us) {
    if (now_us > bucket->last_us) {
        double elapsed_s = static_cast<double>(now_us - bucket->last_us) / 1e6;
        bucket->tokens = std::min(capacity, bucket->tokens + elapsed_s * rate);
        bucket->last_us = now_us;
    }
}

} // namespace echo
