// The probe socket's receive buffer: what a run asks for, and a system that
// refuses it, which costs the run nothing.
#include "echo_responder.h"
#include "engine/probe_exchange.h"
#include "fault_platform.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The system may grant less than asked, but never leaves the buffer smaller.
TEST(ProbeReceiveBuffer, GrowingARealSocketNeverShrinksIt) {
    ASSERT_EQ(g_platform.net_start(0x0202), 0);
    plat_socket sock = g_platform.udp_open();
    ASSERT_NE(sock, PLAT_INVALID_SOCKET);
    int32_t before = g_platform.udp_grow_receive_buffer(sock, 0);
    int32_t after = g_platform.udp_grow_receive_buffer(sock, 1 << 20);
    EXPECT_GT(before, 0);
    EXPECT_GE(after, before);
    EXPECT_EQ(g_platform.udp_grow_receive_buffer(sock, 1024), after); // never made smaller
    g_platform.udp_close(sock);
    g_platform.net_stop();
}

std::vector<int32_t> g_asked;

TEST(ProbeReceiveBuffer, ExchangeAsksForTheRunsSizeAndARefusalIsNoFailure) {
    echo_responder echo("127.0.0.2");
    ASSERT_TRUE(echo.ok()) << echo.failure();
    fault_platform platform;
    platform.speed_up_clock(10); // the 1.5 s linger in 0.15 s
    g_asked.clear();
    g_platform.udp_grow_receive_buffer = [](plat_socket, int32_t bytes) {
        g_asked.push_back(bytes);
        return int32_t{-1};
    };
    probe_target* list = make_host_list(platform, {{"127.0.0.2", echo.port(), 1}});
    list->status = PROBE_OK;
    list->address = 0x0200007F;
    address_table* table = new_address_table(list, 2);
    ASSERT_NE(table, nullptr);
    int32_t captured = -1;
    capture_slot* slots = run_probe_exchange(list, 2, table, nullptr, &captured);
    ASSERT_NE(slots, nullptr);
    EXPECT_EQ(captured, 10);
    EXPECT_EQ(g_asked, std::vector<int32_t>{PROBE_RECEIVE_BUFFER_BYTES});
    // The documented size, written out: room for a burst of junk to wait
    // behind, which a buffer of a few KiB is not.
    EXPECT_EQ(g_asked, std::vector<int32_t>{4 * 1024 * 1024});
    free_capture_array(slots);
    free_address_table(table);
    release_host_list(list);
    echo.stop();
    EXPECT_TRUE(platform.nothing_left());
}

} // namespace
