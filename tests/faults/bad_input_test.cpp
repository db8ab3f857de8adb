// Inputs at and beyond the edge of the contract, through the exports: each
// gives a defined, complete result and leaves nothing behind. Names are never
// looked up for real: the look-up is faked to know no name at all, so text
// resolves only as dotted digits.
#include "echo_responder.h"
#include "engine/probe_datagram.h"
#include "engine/probe_exchange.h"
#include "fault_platform.h"
#include "sorvane.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Nothing answers there: a port just found free on the first target's address.
const uint16_t CLOSED_PORT = closed_udp_port("127.0.0.2");
const int SENDS_VARY = -1; // the send count depends on the system

// A send to port 0 is refused on Linux (EINVAL), which drops the target after
// its first probe; elsewhere it may fail or go out.
#if defined(__linux__)
const int PORT_ZERO_SENDS = 1;
#else
const int PORT_ZERO_SENDS = SENDS_VARY;
#endif

std::vector<std::string>* g_lookups = nullptr;

int no_name_known(const char* host, uint32_t*) {
    g_lookups->push_back(host);
    return 0;
}

class BadInput : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(CLOSED_PORT, 0) << "no closed port found";
        g_lookups = &lookups;
        g_platform.lookup_host = no_name_known;
        platform.speed_up_clock(100);
    }
    void TearDown() override {
        g_lookups = nullptr;
    }

    fault_platform platform;
    std::vector<std::string> lookups;
};

struct input_row {
    const char* name;
    std::vector<host_target> targets;
    int32_t rounds;
    int32_t run_status;
    int32_t expected_replies;
    std::vector<int32_t> statuses;
    int sends; // udp_send calls
};

void PrintTo(const input_row& row, std::ostream* out) {
    *out << row.name;
}

class BadInputTable : public BadInput, public ::testing::WithParamInterface<input_row> {};

TEST_P(BadInputTable, GivesACompleteResult) {
    const input_row& row = GetParam();
    probe_target* head = make_host_list(platform, row.targets);
    const std::vector<probe_target*> records = list_records(head);
    // Rows whose count varies probe one target for one round.
    platform.limit_sends(row.sends == SENDS_VARY ? PROBES_PER_ROUND : row.sends);

    probe_result* result = sorvane(head, row.rounds, nullptr, nullptr);

    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, row.run_status);
    EXPECT_EQ(result->expected_replies, row.expected_replies);
    EXPECT_EQ(result->targets, head);
    EXPECT_EQ(list_records(head), records);
    std::vector<int32_t> statuses;
    for (probe_target* record : records) {
        statuses.push_back(record->status);
    }
    EXPECT_EQ(statuses, row.statuses);
    size_t nodes = 0;
    for (target_result* node = result->results; node != nullptr; node = node->next) {
        ++nodes;
    }
    EXPECT_EQ(nodes, records.size());
    // Every terminated host text reached the look-up byte for byte.
    std::vector<std::string> terminated;
    for (const host_target& target : row.targets) {
        if (target.host.size() < SORVANE_HOST_SIZE) {
            terminated.push_back(target.host);
        }
    }
    EXPECT_EQ(lookups, terminated);
    if (row.sends != SENDS_VARY) {
        EXPECT_EQ(platform.counts().calls[FAULT_UDP_SEND], row.sends);
    }
    if (row.run_status == PROBE_ERR_SELECT) {
        EXPECT_EQ(platform.counts().threads_started, 0) << "refused before any thread";
    }
    sorvanefree(result);
    EXPECT_TRUE(platform.nothing_left());
}

const host_target USABLE = {"127.0.0.2", CLOSED_PORT, 1};

INSTANTIATE_TEST_SUITE_P(
    Exports, BadInputTable,
    ::testing::Values(
        input_row{"rounds_int_min", {USABLE}, INT32_MIN, PROBE_OK, 5, {PROBE_ERR_NO_REPLY}, 5},
        input_row{"rounds_minus_one", {USABLE}, -1, PROBE_OK, 5, {PROBE_ERR_NO_REPLY}, 5},
        input_row{"rounds_zero", {USABLE}, 0, PROBE_OK, 5, {PROBE_ERR_NO_REPLY}, 5},
        input_row{"rounds_one", {USABLE}, 1, PROBE_OK, 5, {PROBE_ERR_NO_REPLY}, 5},
        // rounds x 5 and the capture count leave 32 bits: refused, saturated.
        input_row{
            "rounds_int32_max", {USABLE}, INT32_MAX, PROBE_ERR_SELECT, INT32_MAX, {PROBE_OK}, 0},
        input_row{"rounds_times_five_overflows",
                  {USABLE},
                  429496730,
                  PROBE_ERR_SELECT,
                  INT32_MAX,
                  {PROBE_OK},
                  0},
        // Only the capture count (rounds x targets x 10) leaves 32 bits.
        input_row{"capture_count_overflows_one_target",
                  {USABLE},
                  214748365,
                  PROBE_ERR_SELECT,
                  1073741825,
                  {PROBE_OK},
                  0},
        input_row{"capture_count_overflows_three_targets",
                  {USABLE, {"127.0.0.3", CLOSED_PORT, 2}, {"127.0.0.4", CLOSED_PORT, 3}},
                  100000000,
                  PROBE_ERR_SELECT,
                  500000000,
                  {PROBE_OK, PROBE_OK, PROBE_OK},
                  0},
        input_row{"huge_rounds_nothing_usable",
                  {{"", CLOSED_PORT, 1}},
                  INT32_MAX,
                  PROBE_ERR_NO_TARGETS,
                  INT32_MAX,
                  {PROBE_ERR_UNRESOLVED},
                  0},
        // Sixteen characters and no NUL: the text that would follow (the
        // port's zero bytes) must not be read as its end.
        input_row{"host_field_without_nul",
                  {{"127.000.000.0002", 0, 1}},
                  1,
                  PROBE_ERR_NO_TARGETS,
                  5,
                  {PROBE_ERR_UNRESOLVED},
                  0},
        input_row{"empty_host",
                  {{"", CLOSED_PORT, 1}},
                  1,
                  PROBE_ERR_NO_TARGETS,
                  5,
                  {PROBE_ERR_UNRESOLVED},
                  0},
        input_row{"bytes_above_127",
                  {{"\xc3\xa9t\xe9.\xff\x80", CLOSED_PORT, 1}, {"127.0.0.\xb2", CLOSED_PORT, 2}},
                  1,
                  PROBE_ERR_NO_TARGETS,
                  5,
                  {PROBE_ERR_UNRESOLVED, PROBE_ERR_UNRESOLVED},
                  0},
        // Whether the send to port 0 fails or not, the run completes.
        input_row{"port_zero",
                  {{"127.0.0.2", 0, 1}},
                  1,
                  PROBE_OK,
                  5,
                  {PROBE_ERR_NO_REPLY},
                  PORT_ZERO_SENDS},
        // The duplicate scan stops at a repeated id: all three stay usable.
        input_row{"repeated_ids",
                  {{"127.0.0.2", CLOSED_PORT, 7},
                   {"127.0.0.3", CLOSED_PORT, 7},
                   {"127.0.0.2", CLOSED_PORT, 7}},
                  1,
                  PROBE_OK,
                  5,
                  {PROBE_ERR_NO_REPLY, PROBE_ERR_NO_REPLY, PROBE_ERR_NO_REPLY},
                  15}),
    [](const ::testing::TestParamInfo<input_row>& row_info) { return row_info.param.name; });

int g_target_calls = 0;
std::vector<probe_result*> g_summaries;

void SORVANE_CALL count_target(target_result*) {
    ++g_target_calls;
}

void SORVANE_CALL keep_summary(probe_result* result) {
    g_summaries.push_back(result);
}

TEST_F(BadInput, NullListGivesNoTargetsAndOneSummary) {
    g_target_calls = 0;
    g_summaries.clear();
    probe_result* result = sorvane(nullptr, 1, count_target, keep_summary);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, PROBE_ERR_NO_TARGETS);
    EXPECT_EQ(result->targets, nullptr);
    EXPECT_EQ(result->results, nullptr);
    EXPECT_EQ(result->expected_replies, 5);
    EXPECT_EQ(result->mean_ms, 0.0);
    EXPECT_EQ(result->score, 0.0);
    EXPECT_EQ(g_target_calls, 0);
    ASSERT_EQ(g_summaries.size(), 1u);
    EXPECT_EQ(g_summaries[0], result);
    sorvanefree(result);
    EXPECT_EQ(platform.counts().calls[FAULT_UDP_OPEN], 0);
    EXPECT_TRUE(platform.nothing_left());
}

TEST_F(BadInput, FreeingNullDoesNothing) {
    sorvanefree(nullptr);
    EXPECT_EQ(platform.counts().blocks_released, 0);
    EXPECT_TRUE(platform.nothing_left());
}

const int MANY = 10000;

std::vector<host_target> many_targets(const char* first, const char* rest) {
    std::vector<host_target> targets;
    for (int i = 0; i < MANY; ++i) {
        targets.push_back({i == 0 ? first : rest, CLOSED_PORT, static_cast<uint32_t>(i + 1)});
    }
    return targets;
}

// Every node is a failed target, so the ranking leaves the host's order.
void expect_all_in_host_order(probe_result* result, const std::vector<probe_target*>& records,
                              int32_t status) {
    size_t index = 0;
    for (target_result* node = result->results; node != nullptr; node = node->next, ++index) {
        ASSERT_LT(index, records.size());
        ASSERT_EQ(node->target, records[index]) << index;
        ASSERT_EQ(node->target->status, status) << index;
        ASSERT_EQ(node->replies, 0);
    }
    EXPECT_EQ(index, records.size());
}

TEST_F(BadInput, TenThousandUnresolvableTargets) {
    probe_target* head = make_host_list(platform, many_targets("no.such.host", "no.such.host"));
    const std::vector<probe_target*> records = list_records(head);
    g_target_calls = 0;
    probe_result* result = sorvane(head, 1, count_target, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, PROBE_ERR_NO_TARGETS);
    expect_all_in_host_order(result, records, PROBE_ERR_UNRESOLVED);
    EXPECT_EQ(g_target_calls, MANY);
    EXPECT_EQ(platform.counts().calls[FAULT_UDP_OPEN], 0);
    sorvanefree(result);
    EXPECT_TRUE(platform.nothing_left());
}

TEST_F(BadInput, TenThousandDuplicatesOfOneTarget) {
    probe_target* head = make_host_list(platform, many_targets("127.0.0.2", "127.000.000.002"));
    const std::vector<probe_target*> records = list_records(head);
    probe_result* result = sorvane(head, 1, nullptr, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, PROBE_OK);
    expect_all_in_host_order(result, records, PROBE_ERR_NO_REPLY);
    EXPECT_EQ(platform.counts().calls[FAULT_UDP_SEND], 5);
    sorvanefree(result);
    EXPECT_TRUE(platform.nothing_left());
}

} // namespace
