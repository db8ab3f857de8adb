// sorvanefree() from another thread while a run is in progress: the library
// keeps nothing of a result it has returned, so releasing one elsewhere must
// neither disturb the run nor be disturbed by it (the sanitizer builds watch
// the memory and the threads).
#include "echo_responder.h"
#include "host_run.h"
#include "platform_fakes.h"
#include "sorvane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> g_sent{0};
platform_ops g_real_ops;

plat_send_result counted_send(plat_socket socket, const void* data, int size,
                              const ipv4_socket_address* destination) {
    g_sent.fetch_add(1);
    return g_real_ops.udp_send(socket, data, size, destination);
}

} // namespace

TEST(EndToEnd, ResultFreedOnAnotherThreadDuringARun) {
    echo_responder first("127.0.9.2");
    echo_responder second("127.0.9.3");
    ASSERT_TRUE(first.ok()) << first.failure();
    ASSERT_TRUE(second.ok()) << second.failure();

    probe_result* earlier =
        sorvane(build_targets({{"127.0.9.2", first.port()}}), 1, nullptr, nullptr);
    ASSERT_NE(earlier, nullptr);
    ASSERT_EQ(earlier->status, PROBE_OK);

    platform_guard guard;
    g_real_ops = g_platform;
    g_platform.udp_send = counted_send;
    g_sent = 0;
    probe_result* later = nullptr;
    std::thread running([&] {
        later = sorvane(build_targets({{"127.0.9.3", second.port()}}), 2, nullptr, nullptr);
    });
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_sent.load() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // until the run sends
    }
    EXPECT_GT(g_sent.load(), 0);
    sorvanefree(earlier); // here, on this thread, while the run goes on
    running.join();

    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->status, PROBE_OK);
    ASSERT_NE(later->results, nullptr);
    EXPECT_EQ(later->results->replies, 10);
    sorvanefree(later);
}
