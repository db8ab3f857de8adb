/*
 * Calls sorvane with an empty host list and checks the result it still returns.
 */
#include "sorvane.h"

#include <gtest/gtest.h>

TEST(Smoke, EmptyListGivesNoTargets) {
    probe_result* result = sorvane(nullptr, 0, nullptr, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, PROBE_ERR_NO_TARGETS);
    EXPECT_EQ(result->expected_replies, 5);
    sorvanefree(result);
}
