/*
 * Hashes the keys of the bounded tables and refills token buckets by elapsed time. The hash reads
 * the same fields that equality compares, as unordered_map needs.
 */
#include "decision/echo_source_table.h"

#include <cstring>

namespace echo {

namespace {

uint64_t mixed(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdull;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ull;
    return value ^ (value >> 33);
}

uint64_t hash_endpoint(const endpoint& key, uint64_t seed) {
    uint64_t high = 0, low = 0;
    std::memcpy(&high, key.address.bytes, 8);
    std::memcpy(&low, key.address.bytes + 8, 8);
    uint64_t hash = mixed(seed ^ high);
    hash = mixed(hash ^ low);
    // The scope is shifted past the 16 bits of the port so that the two do not overlap.
    return mixed(hash ^ (static_cast<uint64_t>(key.address.scope) << 16 | key.port));
}

} // namespace

bool operator==(const stream_id& a, const stream_id& b) {
    return a.source == b.source && a.local == b.local;
}

size_t key_hash::operator()(const endpoint& key) const {
    return static_cast<size_t>(hash_endpoint(key, 0));
}

size_t key_hash::operator()(const stream_id& key) const {
    return static_cast<size_t>(hash_endpoint(key.local, hash_endpoint(key.source, 0) + 1));
}

void refill(token_bucket* bucket, double rate, double capacity, uint64_t now_us) {
    // When time stands still or goes back nothing changes, so no interval is credited twice. At
    // 2000 per second, 50 ms adds 100 tokens.
    if (now_us > bucket->last_us) {
        double elapsed_s = static_cast<double>(now_us - bucket->last_us) / 1e6;
        bucket->tokens = std::min(capacity, bucket->tokens + elapsed_s * rate);
        bucket->last_us = now_us;
    }
}

} // namespace echo
