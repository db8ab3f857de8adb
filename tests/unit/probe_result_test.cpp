// Creation and release of the result records, with every block counted.
#include "interface/probe_result.h"
#include "record_checks.h"
#include "unit_heap.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

namespace {

// Target records on the shared heap, as a host hands them over.
std::vector<probe_target*> host_targets(size_t count) {
    std::vector<probe_target*> targets(count);
    for (size_t i = 0; i < count; ++i) {
        // Each record is a block of its own from the platform allocator, because free_probe_result
        // releases targets one by one through the same platform.
        targets[i] = static_cast<probe_target*>(g_platform.alloc(sizeof(probe_target)));
        *targets[i] = probe_target{};
        targets[i]->id = static_cast<uint32_t>(i + 1);
        // Marks that let the tests notice if creating a result touches the host's records.
        targets[i]->status = 55;
        targets[i]->address = 0x01020304;
    }
    // Written as i + 1 < count because count - 1 would wrap to a huge number for an empty list.
    // The last record keeps its null link.
    for (size_t i = 0; i + 1 < count; ++i) {
        targets[i]->next = targets[i + 1];
    }
    return targets;
}

// Checks after each test that nothing foreign was released. Blocks still alive are left for the
// tests to count, since some hold host records as well.
class ProbeResult : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(heap.foreign_releases(), 0);
    }
    counting_heap heap;
};

TEST_F(ProbeResult, OneZeroedNodePerTargetInReverseHostOrder) {
    std::vector<probe_target*> targets = host_targets(3);
    // The three host records are already counted by now. The difference of 4 below is one result
    // and three nodes.
    const int before = heap.allocations();
    probe_result* result = new_probe_result(targets[0], 2);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(heap.allocations() - before, 4);

    EXPECT_EQ(result->targets, targets[0]);
    EXPECT_EQ(result->status, PROBE_OK);
    // Two rounds of five probes each.
    EXPECT_EQ(result->expected_replies, 10);
    EXPECT_EQ(result->mean_ms, 0.0);
    EXPECT_EQ(result->rms_ms, 0.0);
    EXPECT_EQ(result->stddev_ms, 0.0);
    EXPECT_EQ(result->loss_percent, 0.0);
    EXPECT_EQ(result->score, 0.0);

    const target_result* node = result->results;
    // Counts 2, 1, 0 without letting the unsigned index go below zero inside the body. The last
    // target's node comes first in the list.
    for (size_t i = 3; i-- > 0;) {
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->target, targets[i]);
        expect_zero_figures(*node);
        node = node->next;
    }
    EXPECT_EQ(node, nullptr);

    // The host's records are left as they were.
    EXPECT_EQ(targets[0]->next, targets[1]);
    EXPECT_EQ(targets[2]->next, nullptr);
    EXPECT_EQ(targets[1]->status, 55);
    EXPECT_EQ(targets[1]->address, 0x01020304u);

    // Releasing the result also takes the host's target records with it, which is why no block is
    // left even though the test never releases them itself.
    free_probe_result(result);
    EXPECT_EQ(heap.live(), 0u);
}

// A null target list is valid input: the result is the single block, its node list is null, and
// the expected replies still follow from the rounds.
TEST_F(ProbeResult, EmptyListGivesResultWithoutNodes) {
    probe_result* result = new_probe_result(nullptr, 1);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(heap.allocations(), 1);
    EXPECT_EQ(result->targets, nullptr);
    EXPECT_EQ(result->results, nullptr);
    EXPECT_EQ(result->expected_replies, 5);
    free_probe_result(result);
    EXPECT_EQ(heap.releases(), 1);
    EXPECT_EQ(heap.live(), 0u);
}

struct expected_case {
    const char* name;
    int32_t rounds;
    int32_t expected;
};

class ProbeResultExpected : public ProbeResult,
                            public ::testing::WithParamInterface<expected_case> {};

// Multiplies by five but stops at the 32-bit maximum. INT32_MAX / 5 is 429496729, which gives
// 2147483645 exactly; one round more would be 2147483650, so INT32_MAX is expected instead.
TEST_P(ProbeResultExpected, RoundsTimesFiveSaturated) {
    probe_result* result = new_probe_result(nullptr, GetParam().rounds);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->expected_replies, GetParam().expected);
    free_probe_result(result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeResultExpected,
    ::testing::Values(expected_case{"One", 1, 5}, expected_case{"Three", 3, 15},
                      expected_case{"LargestExact", INT32_MAX / 5, INT32_MAX / 5 * 5},
                      expected_case{"FirstOverflow", INT32_MAX / 5 + 1, INT32_MAX},
                      expected_case{"Max", INT32_MAX, INT32_MAX}),
    case_name());

TEST_F(ProbeResult, FreeReleasesEveryTargetNodeAndResult) {
    std::vector<probe_target*> targets = host_targets(3);
    probe_result* result = new_probe_result(targets[0], 1);
    ASSERT_NE(result, nullptr);
    // The addresses are gathered while the list can still be walked; after the release the nodes
    // may not be read.
    std::set<const void*> expected(targets.begin(), targets.end());
    expected.insert(result);
    for (const target_result* node = result->results; node != nullptr; node = node->next) {
        expected.insert(node);
    }
    // Three targets, three nodes and the result, all distinct. Seven releases that form this same
    // set mean each block went exactly once.
    ASSERT_EQ(expected.size(), 7u);
    // The records are reached through the results, not the host's links.
    for (probe_target* target : targets) {
        target->next = nullptr;
    }

    const int before = heap.releases();
    free_probe_result(result);
    EXPECT_EQ(heap.releases() - before, 7);
    std::vector<const void*> released = heap.released();
    // Compared as sets, so targets and nodes may be released in any order among themselves.
    EXPECT_EQ(std::set<const void*>(released.end() - 7, released.end()), expected);
    EXPECT_EQ(released.back(), static_cast<const void*>(result)); // the result goes last
    EXPECT_EQ(heap.live(), 0u);
}

// Null returns early; it is not even passed on to the platform's release.
TEST_F(ProbeResult, FreeIgnoresNull) {
    free_probe_result(nullptr);
    EXPECT_EQ(heap.releases(), 0);
    EXPECT_EQ(heap.null_releases(), 0);
}

class ProbeResultAllocationFailure : public ProbeResult,
                                     public ::testing::WithParamInterface<int> {};

// 1 is the result itself, 2 to 4 the nodes of the first to third target.
TEST_P(ProbeResultAllocationFailure, LeavesNothingAllocated) {
    std::vector<probe_target*> targets = host_targets(3);
    // The three host records. A failed creation must undo its own blocks and stop there, because
    // the host remains the owner of its targets when it gets no result.
    const size_t host_blocks = heap.live();
    heap.fail_allocation(GetParam());
    EXPECT_EQ(new_probe_result(targets[0], 1), nullptr);
    EXPECT_EQ(heap.failed_allocations(), 1);
    EXPECT_EQ(heap.live(), host_blocks);
    for (probe_target* target : targets) {
        EXPECT_TRUE(heap.is_live(target));
        EXPECT_EQ(target->status, 55);
        // No result took these records over, so the test releases them itself.
        g_platform.release(target);
    }
    EXPECT_EQ(heap.live(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeResultAllocationFailure, ::testing::Values(1, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& p) {
                             // The suffix is the target's position from 1, so value 2 becomes
                             // TargetResult1.
                             return p.param == 1 ? std::string("Result")
                                                 : "TargetResult" + std::to_string(p.param - 1);
                         });

} // namespace
