// Calls of sorvane() from many threads released at one moment: one runs its
// exchange, every other returns at once with run status 5 and sends nothing.
// Repeated, since two threads pass a check-then-set guard together only now
// and then.
//
// The real platform, but for a faster clock, a few counting entries and the
// socket layer's starts and stops taking turns: the fault platform's counting
// takes a lock on every call, which would space the threads out again before
// they reach the guard.
#include "echo_responder.h"
#include "platform_fakes.h"
#include "sorvane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const int THREADS = 8;
const int TRIALS = 60;

platform_ops g_real;
std::atomic<int> g_sends{0};
std::atomic<int> g_returned{0};        // calls of this trial that have returned
std::atomic<int> g_socket_failures{0}; // socket-layer starts, opens and waits that failed

// The first probe of a trial waits until every other call has returned, so
// that the exchange still runs when the last of them reaches the guard (a
// thread may be held up long enough to come after a short exchange). Two
// exchanges at once both wait here, 5 s at most.
plat_send_result held_send(plat_socket socket, const void* data, int size,
                           const ipv4_socket_address* destination) {
    if (g_sends.fetch_add(1) == 0) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (g_returned.load() < THREADS - 1 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return g_real.udp_send(socket, data, size, destination);
}

// Wine counts the socket layer's starts and cleanups without a lock: two
// calls' starts at once can count as one, and the cleanup that then reaches
// zero closes every socket of the process, the running call's among them
// (and, racing that call's own close, a handle reused since). This table
// keeps the count whole with a spin flag held only for the call, which spaces
// the threads by no more than the call itself.
std::atomic_flag g_net_turn = ATOMIC_FLAG_INIT;

void take_net_turn() {
    while (g_net_turn.test_and_set(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
}

int counted_start(uint16_t version) {
    take_net_turn();
    int failed = g_real.net_start(version);
    g_net_turn.clear(std::memory_order_release);
    if (failed != 0) {
        g_socket_failures.fetch_add(1);
    }
    return failed;
}

void turned_stop() {
    take_net_turn();
    g_real.net_stop();
    g_net_turn.clear(std::memory_order_release);
}

plat_socket counted_open() {
    plat_socket socket = g_real.udp_open();
    if (socket == PLAT_INVALID_SOCKET) {
        g_socket_failures.fetch_add(1);
    }
    return socket;
}

int counted_wait(plat_socket socket, int32_t timeout_us) {
    int ready = g_real.wait_readable(socket, timeout_us);
    if (ready < 0) {
        g_socket_failures.fetch_add(1);
    }
    return ready;
}

TEST(OverlapGuard, ThreadsReleasedTogetherRunOneExchange) {
    std::vector<std::unique_ptr<echo_responder>> echoes;
    for (int t = 0; t < THREADS; ++t) {
        echoes.push_back(std::make_unique<echo_responder>("127.0.0." + std::to_string(20 + t)));
        ASSERT_TRUE(echoes.back()->ok()) << echoes.back()->failure();
    }
    hurried_clock clock;
    g_real = g_platform;
    g_platform.udp_send = held_send;
    g_platform.net_start = counted_start;
    g_platform.net_stop = turned_stop;
    g_platform.udp_open = counted_open;
    g_platform.wait_readable = counted_wait;

    for (int trial = 0; trial < TRIALS; ++trial) {
        std::vector<probe_target*> lists;
        std::vector<uint32_t> received_before;
        for (int t = 0; t < THREADS; ++t) {
            auto* target = static_cast<probe_target*>(g_platform.alloc(sizeof(probe_target)));
            ASSERT_NE(target, nullptr);
            *target = probe_target{};
            target->id = 1;
            echoes[t]->address().copy(target->host, SORVANE_HOST_SIZE - 1);
            target->port = echoes[t]->port();
            lists.push_back(target);
            received_before.push_back(echoes[t]->received());
        }
        g_sends.store(0);
        g_returned.store(0);
        g_socket_failures.store(0);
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
                g_returned.fetch_add(1);
            });
        }
        for (std::thread& caller : callers) {
            caller.join();
        }
        int ran = 0;
        int refused = 0;
        std::string seen;
        for (int t = 0; t < THREADS; ++t) {
            probe_result* result = results[t];
            ASSERT_NE(result, nullptr);
            seen += " " + std::to_string(result->status) + "/" +
                    std::to_string(result->targets->status);
            bool probed = echoes[t]->received() != received_before[t];
            if (result->status == PROBE_OK || probed) {
                ++ran;
            } else if (result->status == PROBE_ERR_SELECT) {
                ++refused;
                EXPECT_EQ(result->targets->status, PROBE_OK) << "a refused call touched its target";
            }
            sorvanefree(result);
        }
        EXPECT_LE(g_sends.load(), 5) << "trial " << trial << ", run/target statuses:" << seen;
        // With the socket layer's count kept whole, no call loses its
        // socket, so every trial shows the guard.
        EXPECT_EQ(g_socket_failures.load(), 0)
            << "trial " << trial << ", run/target statuses:" << seen;
        EXPECT_EQ(ran, 1) << "trial " << trial << ", run/target statuses:" << seen;
        EXPECT_EQ(refused, THREADS - 1) << "trial " << trial << ", run/target statuses:" << seen;
    }
}

// A call with no usable target still starts and stops the socket layer (to
// look its hosts up). Many such calls on other threads while one run is in
// progress must leave the running call its socket. Through the real table,
// with no turns taken in the test: the library keeps the count whole itself.
TEST(OverlapGuard, OtherCallsStartsAndStopsLeaveTheRunningCallsSocket) {
    const int OTHER_THREADS = 4;
    const int RUNS = 3;
    echo_responder echo("127.0.0.30");
    ASSERT_TRUE(echo.ok()) << echo.failure();
    for (int run = 0; run < RUNS; ++run) {
        auto* target = static_cast<probe_target*>(g_platform.alloc(sizeof(probe_target)));
        ASSERT_NE(target, nullptr);
        *target = probe_target{};
        target->id = 1;
        echo.address().copy(target->host, SORVANE_HOST_SIZE - 1);
        target->port = echo.port();
        std::atomic<bool> running{true};
        std::atomic<int> others{0};
        std::atomic<int> wrong_status{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < OTHER_THREADS; ++t) {
            threads.emplace_back([&] {
                while (running.load()) {
                    // The result owns its list: a fresh one for every call.
                    auto* nowhere =
                        static_cast<probe_target*>(g_platform.alloc(sizeof(probe_target)));
                    if (nowhere == nullptr) {
                        wrong_status.fetch_add(1);
                        return;
                    }
                    *nowhere = probe_target{};
                    nowhere->id = 2;
                    std::string("255.255.255.255").copy(nowhere->host, SORVANE_HOST_SIZE - 1);
                    nowhere->port = 7;
                    probe_result* result = sorvane(nowhere, 1, nullptr, nullptr);
                    if (result == nullptr || result->status != PROBE_ERR_NO_TARGETS) {
                        wrong_status.fetch_add(1);
                    }
                    sorvanefree(result);
                    others.fetch_add(1);
                }
            });
        }
        probe_result* result = sorvane(target, 4, nullptr, nullptr);
        running.store(false);
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->status, PROBE_OK)
            << "run " << run << " lost its socket while " << others.load() << " other calls ran";
        EXPECT_EQ(result->targets->status, PROBE_OK) << "run " << run;
        EXPECT_EQ(wrong_status.load(), 0);
        EXPECT_GT(others.load(), OTHER_THREADS) << "the other calls did not overlap the run";
        sorvanefree(result);
    }
}

} // namespace
