// A run whose probes straddle the 32-bit wrap of the microsecond clock (every
// 71.6 minutes of uptime): stamps sent before the wrap are large, those after
// it small, and every reply must still find the stamp it carries among those
// sent, with its true round trip.
#include "echo_responder.h"
#include "fault_platform.h"
#include "sorvane.h"

#include <gtest/gtest.h>

namespace {

TEST(ClockWrap, RunAcrossTheWrapKeepsEveryReply) {
    echo_responder echo("127.0.0.7");
    ASSERT_TRUE(echo.ok()) << echo.failure();
    fault_platform platform;
    probe_target* head = make_host_list(platform, {{"127.0.0.7", echo.port(), 1}});
    // Ten rounds take about 150 ms of sending after a 10 ms start: the wrap
    // falls among them.
    platform.wrap_clock_in(60000);

    probe_result* result = sorvane(head, 10, nullptr, nullptr);
    echo.stop();

    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, PROBE_OK);
    EXPECT_EQ(echo.received(), 50u);
    ASSERT_NE(result->results, nullptr);
    const target_result& only = *result->results;
    EXPECT_EQ(only.target->status, PROBE_OK);
    EXPECT_EQ(only.replies, 50);
    EXPECT_EQ(only.loss_percent, 0.0);
    // A round trip taken across the wrap the wrong way is over an hour.
    EXPECT_GE(only.mean_ms, 0.0);
    EXPECT_LT(only.mean_ms, 1000.0);
    sorvanefree(result);
    EXPECT_TRUE(platform.nothing_left());
}

} // namespace
