#include "probe_exit.h"
#include "probe_os.h"
#include "probe_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

probe::run_report report_of(int32_t run_status, std::vector<int32_t> target_statuses) {
    probe::run_report report;
    report.status = run_status;
    report.expected_replies = 50;
    int rank = 0;
    for (int32_t status : target_statuses) {
        probe::target_report target;
        target.rank = ++rank;
        target.status = status;
        report.targets.push_back(target);
    }
    return report;
}

struct verdict_case {
    const char* name;
    int32_t run_status;
    std::vector<int32_t> targets;
    int exit_code;
    const char* message;
};

class Verdict : public testing::TestWithParam<verdict_case> {};

TEST_P(Verdict, MapsTheRunToAnExitStatus) {
    const verdict_case& c = GetParam();
    probe::verdict verdict = probe::judge(report_of(c.run_status, c.targets));
    EXPECT_EQ(verdict.exit_code, c.exit_code);
    if (*c.message == '\0') {
        EXPECT_EQ(verdict.message, "");
    } else {
        EXPECT_NE(verdict.message.find(c.message), std::string::npos) << verdict.message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Verdict,
    testing::Values(
        verdict_case{
            "one_answered", PROBE_OK, {PROBE_OK, PROBE_ERR_NO_REPLY}, probe::EXIT_ANSWERED, ""},
        verdict_case{"none_answered",
                     PROBE_OK,
                     {PROBE_ERR_NO_REPLY, PROBE_ERR_NO_REPLY},
                     probe::EXIT_NO_ANSWER,
                     "no target answered"},
        verdict_case{"no_usable",
                     PROBE_ERR_NO_TARGETS,
                     {PROBE_ERR_UNRESOLVED, PROBE_ERR_DUPLICATE},
                     probe::EXIT_NO_USABLE,
                     "no usable target"},
        // Targets left at 0 by a failed run were never measured: not answers.
        verdict_case{"socket_layer",
                     PROBE_ERR_WINSOCK,
                     {PROBE_OK},
                     probe::EXIT_RUN_FAILED,
                     "the run failed with status 1 (PROBE_ERR_WINSOCK: "},
        verdict_case{"socket",
                     PROBE_ERR_SOCKET,
                     {PROBE_OK, PROBE_ERR_UNRESOLVED},
                     probe::EXIT_RUN_FAILED,
                     "status 2 (PROBE_ERR_SOCKET: the UDP socket could not be created)"},
        verdict_case{
            "bind", PROBE_ERR_BIND, {PROBE_OK}, probe::EXIT_RUN_FAILED, "status 3 (PROBE_ERR_BIND"},
        verdict_case{"wait",
                     PROBE_ERR_SELECT,
                     {PROBE_OK, PROBE_ERR_SEND},
                     probe::EXIT_RUN_FAILED,
                     "status 5 (PROBE_ERR_SELECT: waiting for replies failed)"}),
    [](const testing::TestParamInfo<verdict_case>& param) {
        return std::string(param.param.name);
    });

uint32_t address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t bytes[4] = {a, b, c, d};
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

TEST(CountUsable, CountsEachNewAddressOnce) {
    const uint32_t none = probe::address_none;
    const uint32_t a = address(127, 0, 0, 2), b = address(127, 0, 0, 3);
    struct {
        std::vector<uint32_t> addresses;
        int usable;
    } cases[] = {
        {{}, 0},
        {{a}, 1},
        {{a, a}, 1},
        {{none, a}, 1},
        {{none, none}, 0},
        {{a, b, a, b, none}, 2},
        {{b, none, b, a}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe::count_usable(c.addresses), c.usable) << c.addresses.size();
    }
}

TEST(ExpectedDuration, TwoSendersServeTheTargetsInTurn) {
    EXPECT_DOUBLE_EQ(probe::expected_run_seconds(0, 10), 0.0);
    EXPECT_DOUBLE_EQ(probe::expected_run_seconds(1, 10), 1.615); // 10 + 105 + 1500 ms
    EXPECT_DOUBLE_EQ(probe::expected_run_seconds(2, 10), 1.615); // one target per sender
    EXPECT_DOUBLE_EQ(probe::expected_run_seconds(3, 10), 1.720);
    EXPECT_DOUBLE_EQ(probe::expected_run_seconds(4, 10), 1.720);
    EXPECT_DOUBLE_EQ(probe::expected_run_seconds(1, 1), 1.525);
    EXPECT_DOUBLE_EQ(probe::expected_run_seconds(2, 1000), 11.515);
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
    EXPECT_EQ(report.answered(), 1);
}

} // namespace
