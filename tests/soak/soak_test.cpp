// Soak: many consecutive runs in one process, full exchanges and every kind of
// early failure mixed, with what the process holds measured before and after.
#include "echo_responder.h"
#include "engine/capture_array.h"
#include "engine/probe_datagram.h"
#include "fault_platform.h"
#include "resource_usage.h"
#include "sorvane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One kind of run; ten kinds repeat in turn, so every tenth run is a full
// exchange with its 1.5 s of collecting and the others end early.
enum run_kind {
    FULL_EXCHANGE,
    NO_USABLE_TARGET,
    SOCKET_LAYER_FAILS,
    SOCKET_FAILS,
    BIND_FAILS,
    SECOND_THREAD_FAILS,
    EVENT_FAILS,
    CAPTURE_ARRAY_FAILS,
    RUN_TOO_LARGE,
    WAIT_FAILS,
    RUN_KIND_COUNT
};

int32_t expected_status(run_kind kind) {
    switch (kind) {
    case FULL_EXCHANGE:
        return PROBE_OK;
    case NO_USABLE_TARGET:
        return PROBE_ERR_NO_TARGETS;
    case SOCKET_LAYER_FAILS:
        return PROBE_ERR_WINSOCK;
    case SOCKET_FAILS:
        return PROBE_ERR_SOCKET;
    case BIND_FAILS:
        return PROBE_ERR_BIND;
    default:
        return PROBE_ERR_SELECT;
    }
}

void arrange_fault(fault_platform& platform, run_kind kind) {
    switch (kind) {
    case SOCKET_LAYER_FAILS:
        platform.fail(FAULT_NET_START, 2); // the first start is for look-ups
        break;
    case SOCKET_FAILS:
        platform.fail(FAULT_UDP_OPEN, 1);
        break;
    case BIND_FAILS:
        platform.fail(FAULT_UDP_BIND, 1);
        break;
    case SECOND_THREAD_FAILS:
        platform.fail(FAULT_THREAD_START, 2);
        break;
    case EVENT_FAILS:
        platform.fail(FAULT_EVENT_CREATE, 1);
        break;
    case CAPTURE_ARRAY_FAILS:
        // One round to the three usable targets of the full list: 30 slots.
        platform.fail_alloc_of_size(30 * sizeof(capture_slot), 1);
        break;
    case WAIT_FAILS:
        platform.fail(FAULT_WAIT_READABLE, 1);
        break;
    default:
        break;
    }
}

std::vector<host_target> targets_for(run_kind kind, uint16_t echo_port, uint16_t closed_port) {
    if (kind == NO_USABLE_TARGET) {
        // No look-up leaves the machine: the broadcast address and a field
        // without a NUL both fail before any name service is asked.
        return {{"255.255.255.255", 7, 1}, {"xxxxxxxxxxxxxxxx", 7, 2}, {"255.255.255.255", 9, 3}};
    }
    return {{"127.0.0.2", echo_port, 1},
            {"127.0.0.3", closed_port, 2},
            {"255.255.255.255", 7, 3},
            {"127.0.0.2", closed_port, 4},
            {"127.0.0.6", closed_port, 5}};
}

int32_t run_once(run_kind kind, uint16_t echo_port, uint16_t closed_port) {
    fault_platform platform;
    arrange_fault(platform, kind);
    int32_t rounds = kind == RUN_TOO_LARGE ? INT32_MAX : 1;
    probe_target* list = make_host_list(platform, targets_for(kind, echo_port, closed_port));
    probe_result* result = sorvane(list, rounds, nullptr, nullptr);
    if (result == nullptr) {
        release_host_list(list);
        return -1;
    }
    int32_t status = result->status;
    sorvanefree(result);
    EXPECT_TRUE(platform.nothing_left()) << "run kind " << kind;
    return status;
}

int soak_runs() {
    const char* text = std::getenv("SORVANE_SOAK_RUNS");
    return text != nullptr ? std::atoi(text) : 1000;
}

TEST(Soak, ConsecutiveRunsLeaveNothingBehind) {
    echo_responder echo("127.0.0.2");
    ASSERT_TRUE(echo.ok()) << echo.failure();
    uint16_t closed_port = closed_udp_port("127.0.0.3");
    const int runs = soak_runs();

    // A first round of every kind, so that one-time costs of the runtime and
    // the socket layer fall before the first measurement.
    for (int k = 0; k < RUN_KIND_COUNT; ++k) {
        run_once(static_cast<run_kind>(k), echo.port(), closed_port);
    }
    resource_usage before = read_resource_usage();
    auto start = std::chrono::steady_clock::now();
    int mismatches = 0;
    for (int i = 0; i < runs; ++i) {
        auto kind = static_cast<run_kind>(i % RUN_KIND_COUNT);
        int32_t status = run_once(kind, echo.port(), closed_port);
        if (status != expected_status(kind)) {
            ++mismatches;
            ADD_FAILURE() << "run " << i << " kind " << kind << " status " << status;
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    resource_usage after = read_resource_usage();

    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(after.handles, before.handles);
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_LE(after.heap_bytes, before.heap_bytes);

    char report[512];
    std::snprintf(report, sizeof(report),
                  "soak: %d runs (%d full exchanges) in %.1f s; handles %lld -> %lld, "
                  "threads %lld -> %lld, heap bytes in use %lld -> %lld\n",
                  runs, (runs + RUN_KIND_COUNT - 1) / RUN_KIND_COUNT, seconds,
                  static_cast<long long>(before.handles), static_cast<long long>(after.handles),
                  static_cast<long long>(before.threads), static_cast<long long>(after.threads),
                  static_cast<long long>(before.heap_bytes),
                  static_cast<long long>(after.heap_bytes));
    std::fputs(report, stdout);
    if (FILE* file = std::fopen("soak-report.txt", "w")) {
        std::fputs(report, file);
        std::fclose(file);
    }
}

} // namespace
