// The run's address table: who is in it, the capture shares, and the runs it
// refuses.
#include "engine/address_table.h"
#include "records_fixture.h"

#include <gtest/gtest.h>

namespace {

TEST(AddressTable, HoldsUsableTargetsByAddressWithTwoSlotsPerProbe) {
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
    int32_t shares = 0;
    for (int32_t i = 0; i < table->address_count; ++i) {
        shares += table->addresses[i].slot_share;
        if (i > 0) {
            EXPECT_LT(table->addresses[i - 1].address, table->addresses[i].address);
        }
    }
    EXPECT_EQ(shares, table->capacity);
    table_address* shared = find_address(table, run.targets[0].address);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->target_count, 2);
    EXPECT_EQ(shared->slot_share, 60);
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
