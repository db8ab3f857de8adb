/*
 * Checks how probe::snapshot turns the library's linked lists into a report of plain rows. Two
 * targets and two results are built on the stack and chained in opposite orders, the targets by id
 * and the results best first. The report has to follow the chain of results, number its ranks from
 * 1 and fill each row from both the result and the target it points to.
 */
#include "measurement/run.h"
#include "platform/os.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

TEST(Snapshot, CopiesTheRankedResultsBeforeTheyAreFreed) {
    probe_target first = {};
    first.id = 1;
    std::strcpy(first.host, "127.0.0.3");
    first.port = 9;
    first.status = PROBE_ERR_NO_REPLY;
    first.address = address(127, 0, 0, 3);
    probe_target second = {};
    second.id = 2;
    // The field is filled to its last byte, so the copy has to stop at the field's size; the check
    // below expects exactly 16 characters.
    std::memset(second.host, 'x', sizeof second.host); // no NUL: never read past the field
    second.port = 7;
    second.status = PROBE_OK;
    second.address = address(127, 0, 0, 2);
    first.next = &second;

    target_result worse = {};
    worse.target = &first;
    target_result better = {};
    better.target = &second;
    better.replies = 10;
    better.mean_ms = 0.1;
    better.rms_ms = 0.2;
    better.stddev_ms = 0.3;
    // A negative loss has to come through unchanged, not clamped to 0.
    better.loss_percent = -20;
    better.score = 0.4;
    better.next = &worse;

    probe_result result = {};
    result.targets = &first;
    result.status = PROBE_OK;
    result.expected_replies = 10;
    result.mean_ms = 1.5;
    result.score = 2.5;
    result.results = &better;

    probe::run_report report = probe::snapshot(result, 2);
    EXPECT_EQ(report.rounds, 2);
    EXPECT_EQ(report.expected_replies, 10);
    EXPECT_EQ(report.mean_ms, 1.5);
    EXPECT_EQ(report.score, 2.5);
    ASSERT_EQ(report.targets.size(), 2u);
    const probe::target_report& top = report.targets[0];
    EXPECT_EQ(top.rank, 1);
    EXPECT_EQ(top.id, 2u);
    EXPECT_EQ(top.host, std::string(16, 'x'));
    EXPECT_EQ(top.address, address(127, 0, 0, 2));
    EXPECT_EQ(top.replies, 10);
    EXPECT_EQ(top.mean_ms, 0.1);
    EXPECT_EQ(top.rms_ms, 0.2);
    EXPECT_EQ(top.stddev_ms, 0.3);
    EXPECT_EQ(top.loss_percent, -20);
    EXPECT_EQ(top.score, 0.4);
    const probe::target_report& bottom = report.targets[1];
    EXPECT_EQ(bottom.rank, 2);
    EXPECT_EQ(bottom.id, 1u);
    EXPECT_EQ(bottom.host, "127.0.0.3");
    EXPECT_EQ(bottom.port, 9);
    EXPECT_EQ(bottom.status, PROBE_ERR_NO_REPLY);
    // Only the second target has the status PROBE_OK, so one of the two counts as answered.
    EXPECT_EQ(report.answered(), 1);
}

} // namespace
