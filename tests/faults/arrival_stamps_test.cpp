// Replies stamped by the system as they arrive, against a collector that
// wakes late: the library's own stamp takes the late wake into the round
// trip, the system's arrival stamp does not. Probes stamped by the system as
// they leave: where it does, a round trip starts at that stamp, never before
// the library's own.
#include "echo_responder.h"
#include "engine/collector.h"
#include "engine/probe_exchange.h"
#include "fault_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// Every readiness wait that finds a datagram returns this much later.
const uint32_t LATE_WAKE_US = 4000;

int (*g_real_wait)(plat_socket, int32_t) = nullptr;

int late_wait_readable(plat_socket sock, int32_t timeout_us) {
    int ready = g_real_wait(sock, timeout_us);
    if (ready > 0) {
        g_platform.sleep_us(LATE_WAKE_US);
    }
    return ready;
}

struct stamped_run {
    uint32_t timestamps_used = 0;
    uint32_t send_timestamps_used = 0;
    std::vector<uint32_t> round_trips_us; // from the library's send stamp
    std::vector<uint32_t> send_delays_us; // of the system's departure stamp after it
};

stamped_run exchange_with(uint32_t timestamps, uint16_t port) {
    stamped_run run;
    fault_platform platform;
    g_real_wait = g_platform.wait_readable;
    g_platform.wait_readable = late_wait_readable;
    probe_target* list = make_host_list(platform, {{"127.0.0.2", port, 1}});
    list->status = PROBE_OK;
    list->address = 0x0200007F;
    address_table* table = new_address_table(list, 2);
    EXPECT_NE(table, nullptr);
    exchange_options options;
    options.timestamps = timestamps;
    options.timestamps_used = 0;
    options.send_timestamps_used = 0;
    int32_t captured = -1;
    capture_slot* slots = run_probe_exchange(list, 2, table, &options, &captured);
    run.timestamps_used = options.timestamps_used;
    run.send_timestamps_used = options.send_timestamps_used;
    for (int32_t i = 0; i < captured; ++i) {
        run.round_trips_us.push_back(slots[i].received_us - slots[i].sent_us);
        run.send_delays_us.push_back(slots[i].send_delay_us);
    }
    free_capture_array(slots);
    free_address_table(table);
    release_host_list(list);
    EXPECT_TRUE(platform.nothing_left());
    return run;
}

TEST(ArrivalStamps, UserStampsCountTheLateWakeKernelStampsDoNot) {
    echo_responder echo("127.0.0.2");
    ASSERT_TRUE(echo.ok()) << echo.failure();

    stamped_run user = exchange_with(SORVANE_TIMESTAMPS_USER, echo.port());
    EXPECT_EQ(user.timestamps_used, static_cast<uint32_t>(SORVANE_TIMESTAMPS_USER));
    EXPECT_EQ(user.send_timestamps_used, static_cast<uint32_t>(SORVANE_TIMESTAMPS_USER));
    ASSERT_EQ(user.round_trips_us.size(), 10u);
    for (uint32_t rtt : user.round_trips_us) {
        EXPECT_GE(rtt, LATE_WAKE_US);
    }
    for (uint32_t delay : user.send_delays_us) {
        EXPECT_EQ(delay, 0u);
    }

    stamped_run kernel = exchange_with(SORVANE_TIMESTAMPS_KERNEL, echo.port());
    ASSERT_EQ(kernel.round_trips_us.size(), 10u);
#if defined(__linux__)
    EXPECT_EQ(kernel.timestamps_used, static_cast<uint32_t>(SORVANE_TIMESTAMPS_KERNEL));
    // A loopback echo answers within microseconds; the slack is for a busy
    // machine, and still far below the late wake.
    std::vector<uint32_t> sorted = kernel.round_trips_us;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LT(sorted[sorted.size() / 2], LATE_WAKE_US / 2);
    // Loopback stamps every departure; each lies between the library's send
    // stamp and the arrival. One may read 0 (the same microsecond, or the
    // two clocks read a hair apart), so only most are asked to be later.
    EXPECT_EQ(kernel.send_timestamps_used, static_cast<uint32_t>(SORVANE_TIMESTAMPS_KERNEL));
    size_t later = 0;
    for (size_t i = 0; i < kernel.send_delays_us.size(); ++i) {
        EXPECT_LE(kernel.send_delays_us[i], kernel.round_trips_us[i]) << i;
        later += kernel.send_delays_us[i] > 0 ? 1 : 0;
    }
    EXPECT_GE(later, kernel.send_delays_us.size() / 2);
#else
    // No system stamps here: the exchange says so and stamps as the library.
    EXPECT_EQ(kernel.timestamps_used, static_cast<uint32_t>(SORVANE_TIMESTAMPS_USER));
    EXPECT_EQ(kernel.send_timestamps_used, static_cast<uint32_t>(SORVANE_TIMESTAMPS_USER));
    for (uint32_t rtt : kernel.round_trips_us) {
        EXPECT_GE(rtt, LATE_WAKE_US);
    }
    for (uint32_t delay : kernel.send_delays_us) {
        EXPECT_EQ(delay, 0u);
    }
#endif
    echo.stop();
}

// An arrival stamp outside the probe's send stamp and the pass stamp (the
// system's clock stepped) is not taken: the pass stamp stands.
TEST(ArrivalStamps, StampOutsideSendAndPassIsReplacedByThePassStamp) {
    echo_responder echo("127.0.0.2");
    ASSERT_TRUE(echo.ok()) << echo.failure();
    static plat_receive_status (*real_receive)(plat_socket, void*, int, int*, ipv4_socket_address*,
                                               bool*, int64_t*);
    static int64_t shift_ticks;
    for (int64_t shift_s : {-3600, 3600}) {
        fault_platform platform;
        shift_ticks = shift_s * g_platform.counter_frequency();
        real_receive = g_platform.udp_receive_stamped;
        g_platform.udp_stamp_arrivals = [](plat_socket) { return 1; };
        g_platform.udp_receive_stamped = [](plat_socket sock, void* data, int size, int* length,
                                            ipv4_socket_address* source, bool* stamped,
                                            int64_t* arrival_ticks) {
            plat_receive_status received =
                real_receive(sock, data, size, length, source, stamped, arrival_ticks);
            *stamped = true;
            *arrival_ticks = g_platform.counter_ticks() + shift_ticks;
            return received;
        };
        g_real_wait = g_platform.wait_readable;
        g_platform.wait_readable = late_wait_readable;
        probe_target* list = make_host_list(platform, {{"127.0.0.2", echo.port(), 1}});
        list->status = PROBE_OK;
        list->address = 0x0200007F;
        address_table* table = new_address_table(list, 1);
        ASSERT_NE(table, nullptr);
        exchange_options options;
        options.timestamps = SORVANE_TIMESTAMPS_KERNEL;
        int32_t captured = -1;
        capture_slot* slots = run_probe_exchange(list, 1, table, &options, &captured);
        EXPECT_EQ(options.timestamps_used, static_cast<uint32_t>(SORVANE_TIMESTAMPS_KERNEL));
        ASSERT_EQ(captured, 5) << shift_s;
        for (int32_t i = 0; i < captured; ++i) {
            uint32_t rtt = slots[i].received_us - slots[i].sent_us;
            EXPECT_GE(rtt, LATE_WAKE_US) << shift_s;
            EXPECT_LT(rtt, 1000000u) << shift_s;
        }
        free_capture_array(slots);
        free_address_table(table);
        release_host_list(list);
        EXPECT_TRUE(platform.nothing_left());
    }
    echo.stop();
}

// A departure stamp an hour before or after the probe's send stamp (the
// system's clock stepped) is not taken: the round trip starts at the
// library's send stamp, and the run says it used none.
TEST(DepartureStamps, StampOutsideSendAndArrivalLeavesTheLibrarysSendStamp) {
    echo_responder echo("127.0.0.2");
    ASSERT_TRUE(echo.ok()) << echo.failure();
    static plat_departure_status (*real_read)(plat_socket, void*, int, int*, plat_address*,
                                              int64_t*);
    static int64_t shift_ticks;
    for (int64_t shift_s : {-3600, 3600}) {
        fault_platform platform;
        shift_ticks = shift_s * g_platform.counter_frequency();
        real_read = g_platform.udp_read_departure;
        static int reports;
        reports = 0;
        g_platform.udp_read_departure = [](plat_socket sock, void* payload, int size, int* length,
                                           plat_address* destination, int64_t* departure_ticks) {
            plat_departure_status read =
                real_read(sock, payload, size, length, destination, departure_ticks);
            if (read == PLAT_DEPARTURE_STAMPED) {
                ++reports;
                *departure_ticks += shift_ticks;
            }
            return read;
        };
        probe_target* list = make_host_list(platform, {{"127.0.0.2", echo.port(), 1}});
        list->status = PROBE_OK;
        list->address = 0x0200007F;
        address_table* table = new_address_table(list, 1);
        ASSERT_NE(table, nullptr);
        exchange_options options;
        options.timestamps = SORVANE_TIMESTAMPS_KERNEL;
        int32_t captured = -1;
        capture_slot* slots = run_probe_exchange(list, 1, table, &options, &captured);
        EXPECT_EQ(options.send_timestamps_used, static_cast<uint32_t>(SORVANE_TIMESTAMPS_USER));
        ASSERT_EQ(captured, 5) << shift_s;
        for (int32_t i = 0; i < captured; ++i) {
            EXPECT_EQ(slots[i].send_delay_us, 0u) << shift_s;
        }
#if defined(__linux__)
        EXPECT_GT(reports, 0) << "the system reported no departure, so nothing was tested";
#endif
        free_capture_array(slots);
        free_address_table(table);
        release_host_list(list);
        EXPECT_TRUE(platform.nothing_left());
    }
    echo.stop();
}

} // namespace
