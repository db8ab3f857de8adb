// The run's address table: who is in it, the stamps published into it and
// found again (across the clock's wrap), the secret offsets, and the runs it
// refuses.
#include "engine/address_table.h"
#include "records_fixture.h"

#include "platform_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(AddressTable, HoldsUsableTargetsByAddressWithRoomForEveryProbe) {
    test_run run(5, 3);
    run.targets[1].status = PROBE_ERR_UNRESOLVED;
    run.targets[3].address = run.targets[0].address; // repeated id, both usable
    run.targets[3].id = run.targets[0].id;
    run.targets[4].address = loopback(1); // sorts first
    address_table* table = new_address_table(run.result.targets, 3);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->target_count, 4);
    EXPECT_EQ(table->probes_per_target, 15);
    EXPECT_EQ(table->capacity, 4 * 15 * 2);
    ASSERT_EQ(table->address_count, 3);
    for (int32_t i = 0; i < table->address_count; ++i) {
        if (i > 0) {
            EXPECT_LT(table->addresses[i - 1].address.address, table->addresses[i].address.address);
        }
    }
    for (int32_t i = 0; i < table->target_count; ++i) {
        EXPECT_EQ(table->targets[i].room, 15);
        EXPECT_EQ(sent_count(&table->targets[i]), 0);
    }
    table_address* shared = find_address(table, run.targets[0].address);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->target_count, 2);
    // Host order within the address.
    EXPECT_EQ(table->targets[shared->first_target].target, &run.targets[0]);
    EXPECT_EQ(table->targets[shared->first_target + 1].target, &run.targets[3]);
    EXPECT_EQ(find_address(table, run.targets[1].address), nullptr);
    EXPECT_EQ(find_target(table, &run.targets[1]), nullptr);
    EXPECT_EQ(find_address(table, loopback(200)), nullptr);
    free_address_table(table);
}

TEST(AddressTable, RefusesRunsWithoutUsableTargetsOrBeyondThirtyTwoBits) {
    test_run run(3);
    EXPECT_EQ(new_address_table(run.result.targets, 71582789), nullptr); // x 30 > 2^31 - 1
    address_table* largest = new_address_table(run.result.targets, 71582788);
    EXPECT_TRUE(largest == nullptr || largest->capacity == 2147483640);
    free_address_table(largest);
    for (probe_target& target : run.targets) {
        target.status = PROBE_ERR_DUPLICATE;
    }
    EXPECT_EQ(new_address_table(run.result.targets, 1), nullptr);
    EXPECT_EQ(new_address_table(nullptr, 1), nullptr);
}

} // namespace

namespace {

// Stamps published to one target in send order (each the clock value a
// given number of microseconds after the one before), then looked up.
struct stamp_case {
    const char* name;
    uint32_t first;
    std::vector<uint32_t> gaps_us;
};

void PrintTo(const stamp_case& row, std::ostream* out) {
    *out << row.name;
}

class SentStamps : public ::testing::TestWithParam<stamp_case> {};

TEST_P(SentStamps, EveryPublishedStampIsFoundAtItsIndexAndNoOther) {
    const stamp_case& row = GetParam();
    test_run run(1, 4); // room for 20 probes
    address_table* table = new_address_table(run.result.targets, 4);
    ASSERT_NE(table, nullptr);
    table_target* entry = &table->targets[0];
    std::vector<uint32_t> stamps = {row.first};
    for (uint32_t gap : row.gaps_us) {
        stamps.push_back(static_cast<uint32_t>(stamps.back() + gap));
    }
    ASSERT_LE(stamps.size(), 20u);
    for (size_t i = 0; i < stamps.size(); ++i) {
        ASSERT_TRUE(publish_stamp(entry, stamps[i]));
        // Found as soon as it is published, and the earlier ones still.
        for (size_t j = 0; j <= i; ++j) {
            int32_t found = find_sent_stamp(entry, stamps[j]);
            ASSERT_GE(found, 0) << i << " " << j;
            EXPECT_EQ(sent_stamp(entry, found), stamps[j]);
            // A value that recurs a wrap later is found as its newest probe.
            int32_t newest = -1;
            for (size_t k = 0; k <= i; ++k) {
                newest = stamps[k] == stamps[j] ? static_cast<int32_t>(k) : newest;
            }
            EXPECT_EQ(found, newest) << i << " " << j;
        }
    }
    EXPECT_EQ(sent_count(entry), static_cast<int32_t>(stamps.size()));
    for (size_t i = 0; i < stamps.size(); ++i) {
        EXPECT_EQ(sent_stamp(entry, static_cast<int32_t>(i)), stamps[i]);
        for (uint32_t near : {stamps[i] - 1, stamps[i] + 1}) {
            bool sent = std::find(stamps.begin(), stamps.end(), near) != stamps.end();
            EXPECT_EQ(find_sent_stamp(entry, near) >= 0, sent) << near;
        }
    }
    free_address_table(table);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SentStamps,
    ::testing::Values(
        stamp_case{"plain", 5000000, {1000, 1003, 1100, 6000, 1000}},
        // The 32-bit clock wraps between two probes of the target.
        stamp_case{"across_wrap", 4294966000u, {1000, 1000, 1000, 1000, 1000}},
        stamp_case{"first_stamp_zero_after_wrap", 4294967295u, {1, 1000, 1000}},
        // Probes of one target spanning more than 2^32 us: each 71.6-minute
        // epoch ascends on its own, and a value recurs a wrap later.
        stamp_case{"many_epochs",
                   7,
                   {0x60000000u, 0x60000000u, 0x60000000u, 0x60000000u, 0x60000000u, 0x60000000u,
                    0x60000000u, 0x60000000u, 0x60000000u, 0x60000000u}},
        stamp_case{"same_value_a_wrap_later", 100, {0x80000000u, 0x7FFFFFFFu, 1, 0x80000000u}}),
    [](const ::testing::TestParamInfo<stamp_case>& row_info) { return row_info.param.name; });

// A probe that did not leave is taken back: its stamp is no longer found,
// and the next probe's stamp takes its place.
TEST(SentStampsWithdrawn, AreNotFoundAndTheirIndexIsReused) {
    test_run run(1, 1);
    address_table* table = new_address_table(run.result.targets, 1);
    ASSERT_NE(table, nullptr);
    table_target* entry = &table->targets[0];
    ASSERT_TRUE(publish_stamp(entry, 4294967000u));
    ASSERT_TRUE(publish_stamp(entry, 200)); // after the wrap
    withdraw_stamp(entry);
    EXPECT_EQ(find_sent_stamp(entry, 200), -1);
    ASSERT_TRUE(publish_stamp(entry, 1300));
    EXPECT_EQ(sent_count(entry), 2);
    EXPECT_EQ(find_sent_stamp(entry, 1300), 1);
    EXPECT_EQ(find_sent_stamp(entry, 4294967000u), 0);
    for (uint32_t stamp : {2000u, 3000u, 4000u}) {
        EXPECT_TRUE(publish_stamp(entry, stamp));
    }
    EXPECT_FALSE(publish_stamp(entry, 5000)); // room for five probes only
    EXPECT_EQ(find_sent_stamp(entry, 5000), -1);
    free_address_table(table);
}

// A withdrawn probe's time does not count toward the target's elapsed time:
// counted, the stamp after it would open a 2^32 us epoch too early, and a
// stamp of the true next epoch would then be searched among stamps that do
// not ascend from it, and missed.
TEST(SentStampsWithdrawn, LeaveTheElapsedTimeAsItWas) {
    test_run run(1, 1);
    address_table* table = new_address_table(run.result.targets, 1);
    ASSERT_NE(table, nullptr);
    table_target* entry = &table->targets[0];
    ASSERT_TRUE(publish_stamp(entry, 0));
    ASSERT_TRUE(publish_stamp(entry, 0xC0000000u));
    withdraw_stamp(entry);
    // Elapsed 0x80000000 and 0xF0000000, then 0x110000000: the next epoch.
    const uint32_t later[] = {0x80000000u, 0xF0000000u, 0x10000000u};
    for (uint32_t stamp : later) {
        ASSERT_TRUE(publish_stamp(entry, stamp));
    }
    EXPECT_EQ(find_sent_stamp(entry, 0), 0);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(find_sent_stamp(entry, later[i]), i + 1) << later[i];
    }
    free_address_table(table);
}

// While a sender publishes, the collector's look-ups find every stamp whose
// count they have seen (what ThreadSanitizer checks here is the ordering).
TEST(SentStampsWhileSending, AreFoundOnceTheirCountIsSeen) {
    const int32_t rounds = 400; // 2,000 probes
    test_run run(1, rounds);
    address_table* table = new_address_table(run.result.targets, rounds);
    ASSERT_NE(table, nullptr);
    table_target* entry = &table->targets[0];
    const uint32_t first = 4294000000u; // wraps on the way
    std::thread sender([&] {
        for (uint32_t i = 0; i < 2000; ++i) {
            publish_stamp(entry, first + i * 1000);
        }
    });
    int32_t misses = 0;
    for (int32_t seen = 0; seen < 2000;) {
        int32_t count = sent_count(entry);
        for (; seen < count; ++seen) {
            misses +=
                find_sent_stamp(entry, first + static_cast<uint32_t>(seen) * 1000) == seen ? 0 : 1;
        }
    }
    sender.join();
    EXPECT_EQ(misses, 0);
    free_address_table(table);
}

// Every target gets its own offset from the random source; without one the
// offsets still differ from target to target.
TEST(StampOffsets, DifferPerTargetAndCancelOut) {
    for (bool random_works : {true, false}) {
        SCOPED_TRACE(random_works);
        platform_guard guard;
        if (!random_works) {
            g_platform.random_fill = [](void*, size_t) { return false; };
        }
        test_run run(3, 1);
        address_table* table = new_address_table(run.result.targets, 1);
        ASSERT_NE(table, nullptr);
        std::set<uint32_t> offsets;
        for (int32_t i = 0; i < table->target_count; ++i) {
            const table_target* entry = &table->targets[i];
            offsets.insert(entry->stamp_offset);
            for (uint32_t stamp : {0u, 123456u, 0xFFFFFFFFu}) {
                EXPECT_EQ(stamp_from_wire(entry, stamp_on_wire(entry, stamp)), stamp);
            }
        }
        EXPECT_EQ(offsets.size(), 3u);
        free_address_table(table);
    }
}

} // namespace
