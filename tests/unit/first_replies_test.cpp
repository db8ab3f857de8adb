// The entry's store of first replies against the plain vector of round trips
// it replaced: the same multiset read back, whatever the values (differences
// of either sign, the ends of the 32-bit range, codes split across blocks),
// and so the same pooled order statistics bit for bit.
#include "measure/figures.h"
#include "measure/first_replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// One target's outcomes: each round trip a probe's first reply, each
// followed by a copy and a lost probe, which the store must pass over.
std::vector<probe_outcome> outcomes_of(const std::vector<uint32_t>& round_trips_us) {
    std::vector<probe_outcome> outcomes;
    uint32_t sequence = 0;
    for (uint32_t rtt_us : round_trips_us) {
        outcomes.push_back({sequence, 0, rtt_us, 0, 0});
        outcomes.push_back({sequence, 0, rtt_us / 2 + 7, 1, 1});
        ++sequence;
        outcomes.push_back({sequence++, 0, 0, 0, -1});
    }
    std::reverse(outcomes.begin(), outcomes.end()); // any order
    return outcomes;
}

// Round trips spread as a fleet's are: most within a few milliseconds of one
// another, some far out, a few at the ends of the range.
std::vector<std::vector<uint32_t>> spread_targets(size_t targets, size_t each) {
    std::vector<std::vector<uint32_t>> list(targets);
    uint32_t state = 12345;
    for (std::vector<uint32_t>& one : list) {
        for (size_t i = 0; i < each; ++i) {
            state = state * 1664525u + 1013904223u;
            uint32_t pick = state >> 24;
            one.push_back(pick < 200   ? 20000 + (state >> 20) % 4000
                          : pick < 250 ? state >> 8
                          : pick < 253 ? 0xffffffffu - (state >> 30)
                                       : (state >> 30));
        }
    }
    return list;
}

struct store_case {
    std::string name;
    std::vector<std::vector<uint32_t>> targets;
};

TEST(MeasureFirstReplies, ReadBackAsTheSameRoundTripsAndFigures) {
    const std::vector<store_case> cases = {
        {"no target", {}},
        {"a target without a reply", {{}}},
        {"one target, unsorted with repeats", {{400, 90, 400, 120, 90}}},
        {"the ends of the range", {{0, 0xffffffffu}, {0xffffffffu, 1, 0x80000000u}, {0}}},
        {"falling and rising from target to target", {{9000, 9100}, {30, 40}, {2000000, 70}}},
        {"many targets over many blocks", spread_targets(3000, 7)},
    };
    for (const store_case& item : cases) {
        SCOPED_TRACE(item.name);
        first_reply_store store;
        std::vector<uint32_t> plain;
        std::vector<sorvane_figures> own(item.targets.size());
        std::vector<const sorvane_figures*> answered;
        for (size_t i = 0; i < item.targets.size(); ++i) {
            std::vector<probe_outcome> outcomes = outcomes_of(item.targets[i]);
            auto count = static_cast<uint32_t>(outcomes.size());
            store_first_replies(outcomes.data(), count, &store);
            append_first_replies(outcomes.data(), count, &plain);
            derive_figures(outcomes.data(), count, &own[i]);
            answered.push_back(&own[i]);
        }
        std::vector<uint32_t> read = stored_round_trips(store);
        EXPECT_EQ(read.size(), store.count);
        std::vector<uint32_t> sorted_read = read, sorted_plain = plain;
        std::sort(sorted_read.begin(), sorted_read.end());
        std::sort(sorted_plain.begin(), sorted_plain.end());
        ASSERT_EQ(sorted_read, sorted_plain);

        sorvane_figures from_store = {}, from_plain = {};
        pool_figures(answered, &read, &from_store);
        pool_figures(answered, &plain, &from_plain);
        EXPECT_EQ(from_store.present, from_plain.present);
        EXPECT_EQ(from_store.min_ms, from_plain.min_ms);
        EXPECT_EQ(from_store.median_ms, from_plain.median_ms);
        EXPECT_EQ(from_store.p90_ms, from_plain.p90_ms);
        EXPECT_EQ(from_store.p99_ms, from_plain.p99_ms);
        EXPECT_EQ(from_store.max_ms, from_plain.max_ms);

        // Each block filled within the room it was given, none regrown: the
        // room held stays within an eighth over what is written.
        size_t room = 0;
        for (size_t b = 0; b < store.blocks.size(); ++b) {
            room += store.blocks[b].capacity();
            if (b + 1 < store.blocks.size()) {
                EXPECT_EQ(store.blocks[b].size(), store.blocks[b].capacity()) << "block " << b;
            }
        }
        EXPECT_LE(room, store.bytes + store.bytes / 8 + MIN_BLOCK_BYTES);
    }
}

} // namespace
