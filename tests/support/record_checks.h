// Checks on result records shared by several suites.
#ifndef SORVANE_TESTS_RECORD_CHECKS_H
#define SORVANE_TESTS_RECORD_CHECKS_H

#include "sorvane.h"

#include <gtest/gtest.h>

// A node that took no reply: no count and every figure 0.0.
inline void expect_zero_figures(const target_result& node) {
    EXPECT_EQ(node.replies, 0);
    EXPECT_EQ(node.mean_ms, 0.0);
    EXPECT_EQ(node.rms_ms, 0.0);
    EXPECT_EQ(node.stddev_ms, 0.0);
    EXPECT_EQ(node.loss_percent, 0.0);
    EXPECT_EQ(node.score, 0.0);
}

#endif
