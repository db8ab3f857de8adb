// One run of the exported sorvane() per fault, on real loopback sockets, with
// the counting platform: the run status, the target statuses, a complete
// result, and nothing left behind after sorvanefree().
#include "echo_responder.h"
#include "engine/capture_array.h"
#include "engine/probe_datagram.h"
#include "engine/probe_exchange.h"
#include "fault_platform.h"
#include "sorvane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace {

// Four usable targets, one round: 40 capture slots.
const size_t CAPACITY = 40;

// Which target statuses may follow each run status.
std::set<int32_t> statuses_allowed_with(int32_t run_status) {
    switch (run_status) {
    case PROBE_OK:
        return {PROBE_OK, PROBE_ERR_NO_REPLY};
    case PROBE_ERR_WINSOCK:
    case PROBE_ERR_SOCKET:
    case PROBE_ERR_BIND:
        return {PROBE_OK, PROBE_ERR_UNRESOLVED, PROBE_ERR_DUPLICATE};
    case PROBE_ERR_NO_TARGETS:
        return {PROBE_ERR_UNRESOLVED, PROBE_ERR_DUPLICATE};
    case PROBE_ERR_SELECT:
        return {PROBE_OK, PROBE_ERR_SEND, PROBE_ERR_UNRESOLVED, PROBE_ERR_DUPLICATE};
    default:
        return {};
    }
}

const int32_t NULL_RESULT = -1;

// One fault and what the run must show for it. Built with fault() and the
// named setters below, so each row reads without counting fields.
struct fault_row {
    const char* name = nullptr;
    std::function<void(fault_platform&)> arm;
    int32_t run_status = NULL_RESULT; // NULL_RESULT: sorvane() gives null
    std::vector<int32_t> statuses;
    int send_failures_before_analysis = 0; // targets at PROBE_ERR_SEND then
    bool exchange_set_up = true;           // an event was created
    // udp_send calls. A stopped sender finishes only the target it holds (5
    // probes), so a stop shows as fewer than all 20.
    int min_sends = 0;
    int max_sends = 0;

    // The run's status and the targets' statuses in host order.
    fault_row& ends(int32_t run, std::vector<int32_t> targets) {
        run_status = run;
        statuses = std::move(targets);
        return *this;
    }
    fault_row& sends(int exactly) {
        return sends(exactly, exactly);
    }
    fault_row& sends(int least, int most) {
        min_sends = least;
        max_sends = most;
        return *this;
    }
    // The run stops before it creates the queue's event or any thread.
    fault_row& no_exchange() {
        exchange_set_up = false;
        return *this;
    }
    fault_row& failed_targets_before_analysis(int count) {
        send_failures_before_analysis = count;
        return *this;
    }
};

fault_row fault(const char* name, std::function<void(fault_platform&)> arm) {
    fault_row row;
    row.name = name;
    row.arm = std::move(arm);
    return row;
}

const std::vector<int32_t> PREPARED = {
    PROBE_OK, PROBE_OK, PROBE_OK, PROBE_OK, PROBE_ERR_UNRESOLVED, PROBE_ERR_DUPLICATE};
const std::vector<int32_t> NO_REPLY(6, PROBE_ERR_NO_REPLY);

// On 64-bit targets the result and a target_result have one size; the
// result is always allocated first.
int target_result_allocation(int index) {
    return index + (sizeof(target_result) == sizeof(probe_result) ? 1 : 0);
}

// The wait fails once the first probe is on its way; every send is held
// until then, so each sender holds at most one target when it is stopped.
void hold_sends_until_the_wait_fails(fault_platform& platform) {
    auto armed = std::make_shared<std::atomic<bool>>(false);
    platform.on_call([&platform, armed](fault_entry entry, size_t) {
        if (entry != FAULT_UDP_SEND) {
            return;
        }
        if (!armed->exchange(true)) {
            platform.fail(FAULT_WAIT_READABLE, 1);
        }
        for (int waited = 0; waited < 5000; ++waited) {
            if (platform.counts().failures[FAULT_WAIT_READABLE] > 0) {
                return;
            }
            platform.real.sleep_ms(1);
        }
    });
}

std::vector<fault_row> fault_rows() {
    using P = fault_platform&;
    return {
        fault("lookup_net_start", [](P p) { p.fail(FAULT_NET_START, 1); })
            .ends(PROBE_OK, NO_REPLY)
            .sends(20),
        fault("probe_net_start", [](P p) { p.fail(FAULT_NET_START, 2); })
            .ends(PROBE_ERR_WINSOCK, PREPARED)
            .no_exchange()
            .sends(0),
        fault("socket", [](P p) { p.fail(FAULT_UDP_OPEN, 1); })
            .ends(PROBE_ERR_SOCKET, PREPARED)
            .no_exchange()
            .sends(0),
        fault("bind", [](P p) { p.fail(FAULT_UDP_BIND, 1); })
            .ends(PROBE_ERR_BIND, PREPARED)
            .no_exchange()
            .sends(0),
        fault("first_readiness_wait", [](P p) { p.fail(FAULT_WAIT_READABLE, 1); })
            .ends(PROBE_ERR_SELECT, PREPARED)
            .sends(0, 10),
        fault("readiness_wait_while_sending", hold_sends_until_the_wait_fails)
            .ends(PROBE_ERR_SELECT, PREPARED)
            .sends(1, 10),
        fault("send_timed_out", [](P p) { p.fail_send(PLAT_SEND_TIMED_OUT, 1, FAULT_ALWAYS); })
            .ends(PROBE_OK, NO_REPLY)
            .sends(20),
        // The target that fails gets no further probe: 1 + 3 x 5 sends.
        fault("send_failed", [](P p) { p.fail_send(PLAT_SEND_FAILED, 1); })
            .ends(PROBE_OK, NO_REPLY)
            .failed_targets_before_analysis(1)
            .sends(16),
        fault("first_thread_start", [](P p) { p.fail(FAULT_THREAD_START, 1); })
            .ends(PROBE_ERR_SELECT, PREPARED)
            .sends(0),
        fault("second_thread_start", [](P p) { p.fail(FAULT_THREAD_START, 2); })
            .ends(PROBE_ERR_SELECT, PREPARED)
            .sends(0, 5),
        fault("event_create", [](P p) { p.fail(FAULT_EVENT_CREATE, 1); })
            .ends(PROBE_ERR_SELECT, PREPARED)
            .no_exchange()
            .sends(0),
        fault("alloc_result", [](P p) { p.fail_alloc_of_size(sizeof(probe_result), 1); })
            .ends(NULL_RESULT, PREPARED)
            .sends(20),
        fault("alloc_second_target_result",
              [](P p) { p.fail_alloc_of_size(sizeof(target_result), target_result_allocation(2)); })
            .ends(NULL_RESULT, PREPARED)
            .sends(20),
        fault("alloc_capture_slots",
              [](P p) { p.fail_alloc_of_size(CAPACITY * sizeof(capture_slot), 1); })
            .ends(PROBE_ERR_SELECT, PREPARED)
            .no_exchange()
            .sends(0),
        fault("alloc_capture_payload",
              [](P p) { p.fail_alloc_of_size(CAPACITY * PROBE_DATAGRAM_SIZE, 1); })
            .ends(PROBE_ERR_SELECT, PREPARED)
            .no_exchange()
            .sends(0),
        fault("alloc_probe_buffer",
              [](P p) { p.fail_alloc_of_size(PROBE_DATAGRAM_SIZE, 1, FAULT_ALWAYS); })
            .ends(PROBE_OK, NO_REPLY)
            .sends(0),
        fault("alloc_sender_params", [](P p) { p.fail_alloc_of_size(sizeof(sender_params), 1); })
            .ends(PROBE_ERR_SELECT, PREPARED)
            .no_exchange()
            .sends(0),
    };
}

void PrintTo(const fault_row& row, std::ostream* out) {
    *out << row.name;
}

int g_target_calls = 0;
int g_summary_calls = 0;

void SORVANE_CALL count_target(target_result*) {
    ++g_target_calls;
}

void SORVANE_CALL count_summary(probe_result*) {
    ++g_summary_calls;
}

class FaultTable : public ::testing::TestWithParam<fault_row> {};

TEST_P(FaultTable, RunEndsCompleteAndLeavesNothing) {
    const fault_row& row = GetParam();
    fault_platform platform;
    platform.speed_up_clock(100);
    // Nothing listens there, so no reply ever comes.
    const uint16_t closed = closed_udp_port("127.0.0.2");
    ASSERT_NE(closed, 0);
    probe_target* head = make_host_list(platform, {{"127.0.0.2", closed, 1},
                                                   {"127.0.0.3", closed, 2},
                                                   {"127.0.0.4", closed, 3},
                                                   {"127.0.0.5", closed, 4},
                                                   {"255.255.255.255", closed, 5},
                                                   {"127.0.0.2", closed, 6}});
    const std::vector<probe_target*> records = list_records(head);

    // The statuses as the exchange left them, seen when the result is built.
    std::vector<int32_t> before_analysis;
    platform.on_call([&](fault_entry entry, size_t size) {
        if (entry == FAULT_ALLOC && size == sizeof(probe_result) && before_analysis.empty()) {
            for (probe_target* record : records) {
                before_analysis.push_back(record->status);
            }
        }
    });
    platform.limit_sends(row.max_sends);
    row.arm(platform);
    g_target_calls = 0;
    g_summary_calls = 0;

    probe_result* result = sorvane(head, 1, count_target, count_summary);

    EXPECT_EQ(list_records(head), records) << "the host's list was relinked";
    std::vector<int32_t> statuses;
    for (probe_target* record : records) {
        statuses.push_back(record->status);
    }
    EXPECT_EQ(statuses, row.statuses);
    if (row.run_status == NULL_RESULT) {
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(g_target_calls + g_summary_calls, 0);
        release_host_list(head);
    } else {
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->status, row.run_status);
        EXPECT_EQ(result->targets, head);
        EXPECT_EQ(result->expected_replies, 5);
        std::set<int32_t> allowed = statuses_allowed_with(row.run_status);
        for (int32_t status : statuses) {
            EXPECT_EQ(allowed.count(status), 1u) << "status " << status;
        }
        std::vector<probe_target*> described;
        for (target_result* node = result->results; node != nullptr; node = node->next) {
            described.push_back(node->target);
            EXPECT_EQ(node->replies, 0);
        }
        std::sort(described.begin(), described.end());
        std::vector<probe_target*> expected = records;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(described, expected) << "one target_result per target";
        EXPECT_EQ(g_target_calls, 6);
        EXPECT_EQ(g_summary_calls, 1);
        sorvanefree(result);
    }

    fault_counts counts = platform.counts();
    if (row.run_status == PROBE_OK || row.run_status == NULL_RESULT) {
        int failed = static_cast<int>(
            std::count(before_analysis.begin(), before_analysis.end(), PROBE_ERR_SEND));
        EXPECT_EQ(failed, row.send_failures_before_analysis);
    }
    if (!row.exchange_set_up) {
        EXPECT_EQ(counts.threads_started, 0);
    }
    EXPECT_GE(counts.calls[FAULT_UDP_SEND], row.min_sends);
    EXPECT_LE(counts.calls[FAULT_UDP_SEND], row.max_sends);
    EXPECT_EQ(counts.events_created, row.exchange_set_up ? 1 : 0);
    EXPECT_TRUE(platform.nothing_left());
    EXPECT_EQ(g_pending_target, nullptr);
    EXPECT_EQ(g_queue_event, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(fault_rows()),
                         [](const ::testing::TestParamInfo<fault_row>& row_info) {
                             return row_info.param.name;
                         });

} // namespace
