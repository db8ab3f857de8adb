// Floods and strays: datagrams that are not replies reach the probe socket
// while a run is under way.
#include "echo_responder.h"
#include "fault_platform.h"
#include "resource_usage.h"
#include "sorvane.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
typedef int socklen_t;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// The probe socket's port, learnt as soon as the library has bound it.
std::atomic<uint16_t> g_probe_port{0};
int (*g_inner_bind)(plat_socket) = nullptr;

int bind_and_publish_port(plat_socket sock) {
    int bound = g_inner_bind(sock);
    sockaddr_in local = {};
    socklen_t length = sizeof(local);
    if (bound == 0 && getsockname(static_cast<decltype(socket(0, 0, 0))>(sock),
                                  reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        g_probe_port = ntohs(local.sin_port);
    }
    return bound;
}

// Datagrams the library has taken off the probe socket, strays and replies.
std::atomic<int> g_datagrams_read{0};
std::atomic<bool> g_run_over{false};
plat_receive_status (*g_inner_read)(plat_socket, void*, int, int*, ipv4_socket_address*) = nullptr;

plat_receive_status counted_receive(plat_socket sock, void* data, int size, int* length,
                                    ipv4_socket_address* source) {
    plat_receive_status status = g_inner_read(sock, data, size, length, source);
    if (status != PLAT_RECEIVE_FAILED) {
        ++g_datagrams_read;
    }
    return status;
}

// At most this many strays wait unread on the probe socket: far below any
// receive buffer, so the kernel drops none of them and none of the echoes
// queued behind them. (Unpaced, 2,000 strays overran a 1 MiB buffer, and
// under Wine on two loaded cores the run read them at about one a
// millisecond, so the buffer stayed full past the echoes' arrival.)
const int UNREAD_STRAYS_MOST = 200;

// Sends `count` datagrams from 127.0.0.99 to the probe port once it is known,
// no faster than the run reads them, until the run is over: every other one
// an 8-byte datagram with the probe magic, the rest junk of varying length.
class flooder {
  public:
    explicit flooder(int count) : thread_([this, count] { run(count); }) {}
    ~flooder() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Waits for the flood to end; what was sent.
    int finish() {
        thread_.join();
        return sent_;
    }

  private:
    void run(int count) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (g_probe_port == 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
        auto sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = inet_addr("127.0.0.99");
        bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof(from));
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        to.sin_port = htons(g_probe_port);
        char datagram[64] = {0x46, 0x18, 0, 0, 1, 2, 3, 4};
        for (int i = 0; i < count && !g_run_over; ++i) {
            while (sent_ - g_datagrams_read >= UNREAD_STRAYS_MOST && !g_run_over) {
                std::this_thread::yield();
            }
            int length = i % 2 == 0 ? 8 : i % 61;
            datagram[8 + i % 50] = static_cast<char>(i);
            if (sendto(sock, datagram, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) >=
                0) {
                ++sent_;
            }
        }
#if defined(_WIN32)
        closesocket(sock);
#else
        close(sock);
#endif
    }

    std::atomic<int> sent_{0};
    std::thread thread_;
};

struct run_outcome {
    int32_t status = -1;
    int nodes = 0;
    int32_t echo_status = -1;
    int32_t echo_replies = -1;
    int32_t closed_status = -1;
    int32_t closed_replies = -1;
    double seconds = 0;
};

// One run against an echo on 127.0.0.2 and a closed port on 127.0.0.3.
run_outcome probe_echo_and_closed(fault_platform& platform, const echo_responder& echo,
                                  int32_t rounds) {
    probe_target* list = make_host_list(
        platform, {{"127.0.0.2", echo.port(), 1}, {"127.0.0.3", closed_udp_port("127.0.0.3"), 2}});
    auto start = std::chrono::steady_clock::now();
    probe_result* result = sorvane(list, rounds, nullptr, nullptr);
    run_outcome outcome;
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result == nullptr) {
        return outcome;
    }
    outcome.status = result->status;
    for (target_result* node = result->results; node != nullptr; node = node->next) {
        ++outcome.nodes;
        if (node->target->id == 1) {
            outcome.echo_status = node->target->status;
            outcome.echo_replies = node->replies;
        } else {
            outcome.closed_status = node->target->status;
            outcome.closed_replies = node->replies;
        }
    }
    sorvanefree(result);
    return outcome;
}

TEST(Flood, StraysBeyondCapacityAreDroppedAndNeverCredited) {
    // The echoes leave amid the flood.
    echo_behaviour amid_the_flood;
    amid_the_flood.delay_ms = 600;
    echo_responder echo("127.0.0.2", amid_the_flood);
    ASSERT_TRUE(echo.ok()) << echo.failure();
    resource_usage before = read_resource_usage();
    run_outcome outcome;
    int flood_size = 0;
    int strays_read = 0;
    {
        fault_platform platform;
        g_probe_port = 0;
        g_datagrams_read = 0;
        g_run_over = false;
        g_inner_bind = g_platform.udp_bind_any;
        g_platform.udp_bind_any = bind_and_publish_port;
        g_inner_read = g_platform.udp_receive;
        g_platform.udp_receive = counted_receive;
        // One round to two targets: 20 capture slots; the flood is 100 times
        // that.
        flooder flood(2000);
        outcome = probe_echo_and_closed(platform, echo, 1);
        g_run_over = true;
        strays_read = g_datagrams_read - outcome.echo_replies;
        EXPECT_TRUE(platform.nothing_left());
        fault_counts counts = platform.counts();
        // Both senders ran to the end of the queue before the socket closed:
        // every probe went out, and none after the close.
        EXPECT_EQ(counts.sends_ok, 10);
        EXPECT_EQ(counts.stale_socket_uses, 0);
        flood_size = flood.finish();
    }
    // Strays far beyond the capture array's 20 slots reached the run.
    EXPECT_GE(strays_read, 200);
    EXPECT_EQ(outcome.status, PROBE_OK);
    EXPECT_EQ(outcome.nodes, 2);
    // The closed port never answers, so every datagram it could be credited
    // with would be a stray.
    EXPECT_EQ(outcome.closed_status, PROBE_ERR_NO_REPLY);
    EXPECT_EQ(outcome.closed_replies, 0);
    // 127.0.0.99 is no target's address: its datagrams are read and dropped,
    // so they neither fill the capture array nor cost the echo a reply, and
    // the run ends at its normal time.
    EXPECT_EQ(outcome.echo_status, PROBE_OK);
    EXPECT_EQ(outcome.echo_replies, 5);
    EXPECT_GE(outcome.seconds, 1.5);
    resource_usage after = read_resource_usage();
    EXPECT_EQ(after.handles, before.handles);
    EXPECT_EQ(after.threads, before.threads);
    RecordProperty("flood_datagrams", flood_size);
    if (FILE* report = std::fopen("flood-report.txt", "w")) {
        std::fprintf(report,
                     "flood: %d datagrams (half 8-byte with the probe magic, half junk) from "
                     "127.0.0.99 against a capture array of 20 slots, %d of them read by the run; "
                     "run status %d, %d results, closed port %d replies, echo %d replies, %.3f s\n",
                     flood_size, strays_read, outcome.status, outcome.nodes, outcome.closed_replies,
                     outcome.echo_replies, outcome.seconds);
        std::fclose(report);
    }
}

// A receive that reports an error without a datagram, as Windows does for an
// ICMP port-unreachable answer to an earlier probe, takes a slot that is never
// counted and costs the other targets nothing.
int g_failed_receives = 0;
plat_receive_status (*g_inner_receive)(plat_socket, void*, int, int*,
                                       ipv4_socket_address*) = nullptr;
int (*g_inner_wait)(plat_socket, int32_t) = nullptr;
std::atomic<int> g_injections_pending{0};

int wait_with_injected_error(plat_socket sock, int32_t timeout_us) {
    if (g_injections_pending > 0) {
        return 1;
    }
    return g_inner_wait(sock, timeout_us);
}

plat_receive_status receive_with_injected_error(plat_socket sock, void* data, int size, int* length,
                                                ipv4_socket_address* source) {
    if (g_injections_pending > 0) {
        --g_injections_pending;
        ++g_failed_receives;
        return PLAT_RECEIVE_FAILED;
    }
    return g_inner_receive(sock, data, size, length, source);
}

TEST(Flood, ReceiveErrorsFromAClosedPortCostNothingElse) {
    echo_responder echo("127.0.0.4");
    ASSERT_TRUE(echo.ok()) << echo.failure();
    fault_platform platform;
    g_inner_wait = g_platform.wait_readable;
    g_inner_receive = g_platform.udp_receive;
    g_platform.wait_readable = wait_with_injected_error;
    g_platform.udp_receive = receive_with_injected_error;
    g_failed_receives = 0;
    g_injections_pending = 3;
    probe_target* list = make_host_list(
        platform, {{"127.0.0.4", echo.port(), 1}, {"127.0.0.5", closed_udp_port("127.0.0.5"), 2}});
    probe_result* result = sorvane(list, 2, nullptr, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, PROBE_OK);
    EXPECT_EQ(g_failed_receives, 3);
    ASSERT_NE(result->results, nullptr);
    EXPECT_EQ(result->results->target->id, 1u);
    EXPECT_EQ(result->results->replies, 10);
    EXPECT_EQ(result->results->loss_percent, 0.0);
    ASSERT_NE(result->results->next, nullptr);
    EXPECT_EQ(result->results->next->target->status, PROBE_ERR_NO_REPLY);
    sorvanefree(result);
    EXPECT_TRUE(platform.nothing_left());
}

} // namespace
