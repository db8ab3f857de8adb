// Cancelling sorvane_measure() from another thread through options.cancel:
// while the probes go out, during the wait for late replies, during the
// look-ups and between runs. The call returns within 100 ms of the flag
// (the bound below leaves room for a loaded machine), and the next call
// starts at once.
#include "echo_responder.h"
#include "measure_call.h"
#include "platform_fakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;

// The promise is 100 ms; a busy machine may add a scheduling delay or two.
const double CANCEL_LIMIT_S = 0.25;

void raise_flag(int32_t* flag) {
    __atomic_store_n(flag, 1, __ATOMIC_RELAXED);
}

struct cancel_case {
    const char* name;
    int32_t rounds;
    int after_ms; // into the run: while sending (1000 rounds last 10 s) or in the grace
};

class MeasureCancel : public ::testing::TestWithParam<cancel_case> {};

TEST_P(MeasureCancel, ReturnsPromptlyAndTheNextCallStartsAtOnce) {
    const cancel_case& c = GetParam();
    echo_responder echo("127.0.24.10");
    ASSERT_TRUE(echo.ok());
    int32_t flag = 0;
    measure_call call;
    call.add("127.0.24.10", echo.port(), 1)
        .add("127.0.24.10", static_cast<uint16_t>(echo.port() + 1), 2);
    call.options.cancel = &flag;
    double waited = 0;
    {
        std::thread setter;
        steady::time_point raised;
        setter = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
            raised = steady::now();
            raise_flag(&flag);
        });
        EXPECT_EQ(call.run(c.rounds), PROBE_ERR_CANCELLED);
        steady::time_point returned = steady::now();
        setter.join();
        waited = std::chrono::duration<double>(returned - raised).count();
    }
    EXPECT_LT(waited, CANCEL_LIMIT_S);
    EXPECT_EQ(call.result.status, PROBE_ERR_CANCELLED);
    EXPECT_EQ(call.result.runs, 1u);
    EXPECT_EQ(call.of(1)->status, PROBE_ERR_NOT_MEASURED);
    EXPECT_EQ(call.of(1)->figures.replies, 0);
    EXPECT_EQ(call.of(2)->status, PROBE_ERR_NOT_MEASURED);
    EXPECT_TRUE(call.outcome_calls.empty());

    // At once: no exchange is left running to refuse the next call.
    measure_call next;
    next.add("127.0.24.10", echo.port(), 1);
    EXPECT_EQ(next.run(1), PROBE_OK);
    EXPECT_EQ(next.of(1)->status, PROBE_OK);
    EXPECT_EQ(next.of(1)->figures.replies, 5);
}

INSTANTIATE_TEST_SUITE_P(Cancel, MeasureCancel,
                         ::testing::Values(cancel_case{"WhileSending", 1000, 300},
                                           cancel_case{"InTheGrace", 1, 500}),
                         [](const ::testing::TestParamInfo<cancel_case>& param) {
                             return std::string(param.param.name);
                         });

// A flag set before the call: nothing is sent, every usable target reads
// not measured.
TEST(MeasureCancelled, BeforeTheCallSendsNothing) {
    echo_responder echo("127.0.24.11");
    ASSERT_TRUE(echo.ok());
    int32_t flag = 1;
    measure_call call;
    call.add("127.0.24.11", echo.port(), 1).add("224.0.0.1", 7, 2);
    call.options.cancel = &flag;
    auto start = steady::now();
    EXPECT_EQ(call.run(1), PROBE_ERR_CANCELLED);
    EXPECT_LT(std::chrono::duration<double>(steady::now() - start).count(), CANCEL_LIMIT_S);
    echo.stop();
    EXPECT_EQ(echo.received(), 0u);
    EXPECT_EQ(call.result.runs, 0u);
    EXPECT_EQ(call.of(1)->status, PROBE_ERR_NOT_MEASURED);
    EXPECT_EQ(call.of(2)->status, PROBE_ERR_NOT_UNICAST);
    EXPECT_TRUE(call.progress.empty());
}

// Set by the host between runs (here from the progress call after the
// first): the first run's targets keep their figures, the second run is
// never made.
TEST(MeasureCancelled, BetweenRunsKeepsTheFinishedRun) {
    echo_responder first("127.0.24.12");
    echo_responder second("127.0.24.12");
    ASSERT_TRUE(first.ok() && second.ok());
    static int32_t flag;
    flag = 0;
    measure_call call;
    call.add("127.0.24.12", first.port(), 1).add("127.0.24.12", second.port(), 2);
    call.options.cancel = &flag;
    call.options.on_progress = [](void*, uint32_t runs_done, uint32_t, uint32_t, uint32_t, double) {
        if (runs_done == 1) {
            raise_flag(&flag);
        }
    };
    EXPECT_EQ(call.run(1), PROBE_ERR_CANCELLED);
    second.stop();
    EXPECT_EQ(second.received(), 0u);
    EXPECT_EQ(call.result.runs, 1u);
    EXPECT_EQ(call.of(1)->status, PROBE_OK);
    EXPECT_EQ(call.of(1)->rank, 1u);
    EXPECT_EQ(call.of(1)->figures.replies, 5);
    EXPECT_EQ(call.of(2)->status, PROBE_ERR_NOT_MEASURED);
    EXPECT_EQ(call.result.answered, 1u);
}

// A look-up that hangs: the cancel ends the wait for it, and the name reads
// not measured (its answer never came).
TEST(MeasureCancelled, DuringTheLookUps) {
    platform_guard guard;
    static std::atomic<bool> release{false};
    release = false;
    g_platform.lookup_name = [](const char*, uint32_t*, int* ipv6_only) {
        *ipv6_only = 0;
        for (int i = 0; i < 500 && !release.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    };
    int32_t flag = 0;
    measure_call call;
    call.add("hangs.test", 7, 1).add("127.0.24.13", 7, 2);
    call.options.cancel = &flag;
    call.options.resolve_timeout_ms = 60000;
    steady::time_point raised;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raised = steady::now();
        raise_flag(&flag);
    });
    EXPECT_EQ(call.run(1), PROBE_ERR_CANCELLED);
    steady::time_point returned = steady::now();
    setter.join();
    release = true;
    EXPECT_LT(std::chrono::duration<double>(returned - raised).count(), CANCEL_LIMIT_S);
    EXPECT_EQ(call.of(1)->status, PROBE_ERR_NOT_MEASURED);
    EXPECT_EQ(call.of(2)->status, PROBE_ERR_NOT_MEASURED);
    EXPECT_EQ(call.result.runs, 0u);
}

} // namespace
