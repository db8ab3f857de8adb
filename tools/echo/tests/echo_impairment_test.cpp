/*
 * Checks the random draws behind simulated loss, duplication and delay, then the queue that holds
 * echoes until they are due. The impairer tests seed their generator and judge many draws by share
 * or range, not by exact sequence. The queue tests pass explicit times to pop_due, so no real
 * clock or sleep is involved.
 */
#include "engine/echo_due_queue.h"
#include "engine/echo_impairment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace echo;

TEST(EchoImpairer, LossAndDuplicateShares) {
    impairer draw(42);
    impairment none;
    impairment all;
    all.loss_percent = 100;
    all.duplicate_percent = 100;
    impairment some;
    some.loss_percent = 20;
    some.duplicate_percent = 5;
    int lost = 0;
    int doubled = 0;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_FALSE(draw.lose(none));
        ASSERT_FALSE(draw.duplicate(none));
        ASSERT_TRUE(draw.lose(all));
        ASSERT_TRUE(draw.duplicate(all));
        lost += draw.lose(some) ? 1 : 0;
        doubled += draw.duplicate(some) ? 1 : 0;
    }
    // 20% of 20000 is 4000 with a standard deviation near 57, so 300 leaves room for another
    // random sequence yet still catches a wrong percentage.
    EXPECT_NEAR(lost, 4000, 300);
    EXPECT_NEAR(doubled, 1000, 150);
}

TEST(EchoImpairer, DelayStaysWithinJitterAndNeverBelowZero) {
    impairer draw(7);
    impairment steady;
    steady.delay_ms = 10;
    EXPECT_EQ(draw.delay_us(steady), 10000u);
    impairment jittery;
    jittery.delay_ms = 10;
    jittery.jitter_ms = 5;
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    double sum = 0;
    for (int i = 0; i < 10000; ++i) {
        uint64_t d = draw.delay_us(jittery);
        low = std::min(low, d);
        high = std::max(high, d);
        sum += static_cast<double>(d);
    }
    EXPECT_GE(low, 5000u);
    EXPECT_LE(high, 15000u);
    EXPECT_LT(low, 5500u) << "the whole range is used";
    EXPECT_GT(high, 14500u);
    EXPECT_NEAR(sum / 10000, 10000, 200);
    // Jitter larger than the delay: 1 ms minus 5 ms would be -4000 us, which as an unsigned value
    // would be huge and break the 6000 bound.
    impairment wide;
    wide.delay_ms = 1;
    wide.jitter_ms = 5;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_LE(draw.delay_us(wide), 6000u); // clamped at zero, no wrap-around
    }
}

TEST(EchoDueQueue, EarliestFirstArrivalOrderAmongEqualTimes) {
    due_queue queue(100, 1 << 20);
    const uint64_t dues[] = {300, 100, 200, 100};
    for (size_t i = 0; i < 4; ++i) {
        pending_echo e;
        e.due_us = dues[i];
        // The payload records the push index, so the pop order shows how the two entries due at
        // 100 are ranked.
        e.payload = {static_cast<uint8_t>(i)};
        ASSERT_TRUE(queue.push(std::move(e)));
    }
    EXPECT_EQ(queue.next_due_us(), 100u);
    pending_echo out;
    EXPECT_FALSE(queue.pop_due(99, &out));
    std::vector<uint8_t> order;
    while (queue.pop_due(250, &out)) {
        order.push_back(out.payload[0]);
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{1, 3, 2}));
    EXPECT_EQ(queue.size(), 1u);
    // An entry due exactly at the given time counts as due.
    ASSERT_TRUE(queue.pop_due(300, &out));
    EXPECT_EQ(out.payload[0], 0);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.next_due_us(), UINT64_MAX);
}

TEST(EchoDueQueue, BoundedInEntriesAndBytesAndFreesBytesOnPop) {
    due_queue by_count(2, 1 << 20);
    pending_echo small;
    small.payload.assign(10, 0);
    EXPECT_TRUE(by_count.push(small));
    EXPECT_TRUE(by_count.push(small));
    // Three payloads total 30 bytes, far below the byte bound, so the entry count alone refuses
    // this one.
    EXPECT_FALSE(by_count.push(small));

    // Room for one 65507-byte payload plus 100 bytes; a second is refused with 99 entries still
    // free.
    due_queue by_bytes(100, 65507 + 100);
    pending_echo big;
    big.payload.assign(65507, 0xAB);
    EXPECT_TRUE(by_bytes.push(big));
    EXPECT_FALSE(by_bytes.push(big));
    pending_echo out;
    // due_us was left unset, so popping at time 0 relies on its default being 0.
    ASSERT_TRUE(by_bytes.pop_due(0, &out));
    EXPECT_EQ(out.payload, big.payload);
    EXPECT_TRUE(by_bytes.push(big)) << "popping gives the bytes back";
}
