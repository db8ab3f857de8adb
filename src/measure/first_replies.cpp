#include "measure/first_replies.h"

#include "measure/figures.h"

#include <algorithm>

namespace {

void put_byte(uint8_t byte, first_reply_store* store) {
    if (store->blocks.empty() || store->blocks.back().size() == store->blocks.back().capacity()) {
        store->blocks.emplace_back();
        store->blocks.back().reserve(std::max(MIN_BLOCK_BYTES, store->bytes / 8));
    }
    store->blocks.back().push_back(byte);
    ++store->bytes;
}

// The difference from the last value, modulo 2^32, with small magnitudes of
// either sign made small unsigned numbers: 0, -1, 1, -2 ... as 0, 1, 2, 3 ...
uint32_t zigzag(uint32_t difference) {
    auto signed_difference = static_cast<int32_t>(difference);
    return (difference << 1) ^ static_cast<uint32_t>(signed_difference >> 31);
}

uint32_t unzigzag(uint32_t coded) {
    return (coded >> 1) ^ (0u - (coded & 1u));
}

void put_value(uint32_t value, first_reply_store* store) {
    uint32_t coded = zigzag(value - store->last);
    while (coded >= 0x80) {
        put_byte(static_cast<uint8_t>(coded | 0x80), store);
        coded >>= 7;
    }
    put_byte(static_cast<uint8_t>(coded), store);
    store->last = value;
    ++store->count;
}

} // namespace

void store_first_replies(const probe_outcome* outcomes, uint32_t count, first_reply_store* store) {
    std::vector<uint32_t> round_trips;
    append_first_replies(outcomes, count, &round_trips);
    std::sort(round_trips.begin(), round_trips.end());
    for (uint32_t rtt_us : round_trips) {
        put_value(rtt_us, store);
    }
}

std::vector<uint32_t> stored_round_trips(const first_reply_store& store) {
    std::vector<uint32_t> values;
    values.reserve(store.count);
    uint32_t last = 0, coded = 0;
    int shift = 0;
    for (const std::vector<uint8_t>& block : store.blocks) {
        for (uint8_t byte : block) {
            coded |= static_cast<uint32_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) != 0) {
                shift += 7;
                continue;
            }
            last += unzigzag(coded);
            values.push_back(last);
            coded = 0;
            shift = 0;
        }
    }
    return values;
}
