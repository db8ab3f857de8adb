// Calls of sorvane() from many threads released at one moment: exactly one
// runs its exchange, every other returns at once with run status 5 and sends
// nothing. Repeated, since two threads pass a check-then-set guard together
// only now and then.
//
// The real platform, but for a faster clock: the fault platform's counting
// takes a lock on every call, which would space the threads out again before
// they reach the guard.
#include "echo_responder.h"
#include "platform_fakes.h"
#include "sorvane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const int THREADS = 8;
const int TRIALS = 60;

int64_t (*g_real_ticks)() = nullptr;

// A hundred times the real rate, so that the 1.5 s grace of a run passes in
// 15 ms; lock-free, and monotonic from the moment it is installed.
int64_t fast_ticks() {
    return g_real_ticks() * 100;
}

std::atomic<int> g_sends{0};
plat_send_result (*g_real_send)(plat_socket, const void*, int,
                                const ipv4_socket_address*) = nullptr;

plat_send_result counted_send(plat_socket socket, const void* data, int size,
                              const ipv4_socket_address* destination) {
    g_sends.fetch_add(1);
    return g_real_send(socket, data, size, destination);
}

TEST(OverlapGuard, ThreadsReleasedTogetherRunOneExchange) {
    std::vector<std::string> addresses;
    std::vector<uint16_t> ports;
    for (int t = 0; t < THREADS; ++t) {
        addresses.push_back("127.0.0." + std::to_string(20 + t));
        ports.push_back(closed_udp_port(addresses.back()));
        ASSERT_NE(ports.back(), 0);
    }
    platform_guard guard;
    g_real_ticks = g_platform.counter_ticks;
    g_real_send = g_platform.udp_send;
    g_platform.counter_ticks = fast_ticks;
    g_platform.udp_send = counted_send;

    int overlapped = 0;
    for (int trial = 0; trial < TRIALS; ++trial) {
        std::vector<probe_target*> lists;
        for (int t = 0; t < THREADS; ++t) {
            auto* target = static_cast<probe_target*>(g_platform.alloc(sizeof(probe_target)));
            ASSERT_NE(target, nullptr);
            *target = probe_target{};
            target->id = 1;
            addresses[t].copy(target->host, SORVANE_HOST_SIZE - 1);
            target->port = ports[t];
            lists.push_back(target);
        }
        g_sends.store(0);
        std::atomic<int> waiting{THREADS};
        std::vector<probe_result*> results(THREADS, nullptr);
        std::vector<std::thread> callers;
        for (int t = 0; t < THREADS; ++t) {
            callers.emplace_back([&, t] {
                // Spin, not sleep: all leave the barrier within microseconds
                // (yielding, for machines with fewer cores than threads).
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                    std::this_thread::yield();
                }
                results[t] = sorvane(lists[t], 1, nullptr, nullptr);
            });
        }
        for (std::thread& caller : callers) {
            caller.join();
        }
        int ran = 0;
        int refused = 0;
        for (probe_result* result : results) {
            ASSERT_NE(result, nullptr);
            if (result->status == PROBE_OK) {
                ++ran;
                EXPECT_EQ(result->targets->status, PROBE_ERR_NO_REPLY);
            } else if (result->status == PROBE_ERR_SELECT) {
                ++refused;
                EXPECT_EQ(result->targets->status, PROBE_OK) << "a refused call probed";
            }
            sorvanefree(result);
        }
        EXPECT_EQ(ran, 1) << "trial " << trial;
        EXPECT_EQ(refused, THREADS - 1) << "trial " << trial;
        // One exchange: five probes to its one target.
        EXPECT_EQ(g_sends.load(), 5) << "trial " << trial;
        overlapped += ran > 1 ? 1 : 0;
    }
    EXPECT_EQ(overlapped, 0) << "of " << TRIALS << " trials";
}

} // namespace
