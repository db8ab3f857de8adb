// Whole measurements through sorvane_measure() against echo responders on
// 127.0.24.x: endpoints as a user writes them (several ports of one address,
// long names from a hosts file, repeats, names that do not resolve, addresses
// that are not one host, bad texts), merged into one ranking.
#include "echo_responder.h"
#include "measure_call.h"
#include "platform_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

echo_behaviour delayed(uint32_t ms) {
    echo_behaviour behaviour;
    behaviour.delay_ms = ms;
    return behaviour;
}

// A hosts file in the test's working directory, removed again at the end.
class hosts_file {
  public:
    explicit hosts_file(const std::string& text) {
        path_ = "measure_test_hosts_" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        if (file != nullptr) {
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
    }
    ~hosts_file() {
        std::remove(path_.c_str());
    }
    const char* path() const {
        return path_.c_str();
    }

  private:
    std::string path_;
};

// Every destination the senders send to, through the platform seam.
struct send_log {
    static std::mutex& lock() {
        static std::mutex mutex;
        return mutex;
    }
    static std::set<uint32_t>& addresses() {
        static std::set<uint32_t> seen;
        return seen;
    }
    static plat_send_result (*&real())(plat_socket, const void*, int, const ipv4_socket_address*) {
        static plat_send_result (*saved)(plat_socket, const void*, int,
                                         const ipv4_socket_address*) = nullptr;
        return saved;
    }
    static plat_send_result send(plat_socket sock, const void* data, int size,
                                 const ipv4_socket_address* destination) {
        {
            std::lock_guard<std::mutex> held(lock());
            addresses().insert(destination->address);
        }
        return real()(sock, data, size, destination);
    }
    send_log() {
        addresses().clear();
        real() = g_platform.udp_send;
        g_platform.udp_send = send;
    }
    platform_guard guard;
};

// The figures the library gives a target, recomputed from its credited
// replies in their order of arrival as the library sums them.
void expect_library_figures_of_outcomes(const report_outcomes_call& call) {
    SCOPED_TRACE(call.report.id);
    std::vector<probe_outcome> credited;
    for (const probe_outcome& outcome : call.outcomes) {
        if (outcome.copy >= 0) {
            credited.push_back(outcome);
        }
    }
    std::sort(credited.begin(), credited.end(),
              [](const probe_outcome& a, const probe_outcome& b) { return a.arrival < b.arrival; });
    double sum = 0, squares = 0;
    for (const probe_outcome& outcome : credited) {
        double rtt = static_cast<double>(outcome.rtt_us) / 1000.0;
        sum = sum + rtt;
        squares = rtt * rtt + squares;
    }
    const sorvane_figures& figures = call.report.figures;
    ASSERT_EQ(figures.replies, static_cast<int32_t>(credited.size()));
    double replies = static_cast<double>(credited.size());
    EXPECT_EQ(figures.mean_ms, sum / replies);
    EXPECT_EQ(figures.rms_ms, std::sqrt(squares / replies));
}

// Two ports of one address (two runs), a long name, a repeat, a name that
// does not resolve, a closed port, a multicast address and a bad text, in
// one list: each endpoint reported once, the answered ones ranked first
// across both runs.
TEST(Measure, MergesPortsOfOneAddressAcrossRunsAndAccountsForEveryEndpoint) {
    echo_responder first("127.0.24.1", delayed(30));
    echo_responder second("127.0.24.1", delayed(0));
    echo_responder named("127.0.24.3", delayed(10));
    ASSERT_TRUE(first.ok() && second.ok() && named.ok());
    uint16_t closed = closed_udp_port("127.0.24.4");
    ASSERT_NE(closed, 0);
    const std::string long_name = "a-very-long-hostname.relay.example.test"; // 39 bytes
    hosts_file hosts("127.0.24.3 " + long_name + "\n::1 v6only.test\n");

    measure_call call;
    call.add("127.0.24.1", first.port(), 11)
        .add("127.0.24.1", second.port(), 12)
        .add(long_name, named.port(), 13)
        .add("127.0.24.1", first.port(), 14)
        .add("nowhere.test", 7, 15)
        .add("127.0.24.4", closed, 16)
        .add("224.0.0.1", 7, 17)
        .add("", 7, 18)
        .add("V6ONLY.test", 7, 19);
    call.options.hosts_file = hosts.path();
    call.options.family = SORVANE_RESOLVE_IPV4; // the IPv6-only name stays unresolved
    ASSERT_EQ(call.run(2), PROBE_OK);
    first.stop();
    second.stop();
    named.stop();

    const sorvane_measurement& result = call.result;
    EXPECT_EQ(result.status, PROBE_OK);
    EXPECT_EQ(result.report_count, 9u);
    EXPECT_EQ(result.runs, 2u);
    EXPECT_EQ(result.answered, 3u);
    EXPECT_EQ(result.rounds, 2);
    EXPECT_EQ(result.timestamps, uint32_t{SORVANE_TIMESTAMPS_USER});
    // Run 1: three targets (ceil(3/2) turns), run 2: one.
    EXPECT_DOUBLE_EQ(result.expected_s, (10 + 2 * 25 + 1500) / 1000.0 + (10 + 25 + 1500) / 1000.0);
    EXPECT_GE(result.duration_s, 3.0);

    // Best first: the 0 ms port, the 10 ms name, the 30 ms port, then the
    // rest in the order given.
    std::vector<uint32_t> ids;
    for (const sorvane_target_report& report : call.reports) {
        ids.push_back(report.id);
        EXPECT_EQ(report.rank, ids.size());
        EXPECT_EQ(call.endpoints[report.endpoint_index].id, report.id);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{12, 13, 11, 14, 15, 16, 17, 18, 19}));

    struct expected_report {
        uint32_t id;
        int32_t status;
        uint32_t run;
        const char* address;
        uint32_t flags;
    };
    const expected_report table[] = {
        {11, PROBE_OK, 1, "127.0.24.1", 0},
        {12, PROBE_OK, 2, "127.0.24.1", 0},
        {13, PROBE_OK, 1, "127.0.24.3", 0},
        {14, PROBE_ERR_DUPLICATE, 0, "127.0.24.1", 0},
        {15, PROBE_ERR_UNRESOLVED, 0, "", 0},
        {16, PROBE_ERR_NO_REPLY, 1, "127.0.24.4", 0},
        {17, PROBE_ERR_NOT_UNICAST, 0, "224.0.0.1", SORVANE_REPORT_MULTICAST},
        {18, PROBE_ERR_BAD_HOST, 0, "", 0},
        {19, PROBE_ERR_UNRESOLVED, 0, "", SORVANE_REPORT_IPV6_ONLY},
    };
    for (const expected_report& row : table) {
        SCOPED_TRACE(row.id);
        const sorvane_target_report* report = call.of(row.id);
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->status, row.status);
        EXPECT_EQ(report->run, row.run);
        EXPECT_STREQ(report->address_text, row.address);
        EXPECT_EQ(report->family,
                  row.address[0] != '\0' ? SORVANE_FAMILY_IPV4 : SORVANE_FAMILY_NONE);
        EXPECT_EQ(report->flags, row.flags);
        bool answered = row.status == PROBE_OK;
        EXPECT_EQ(report->figures.replies, answered ? 10 : 0);
        EXPECT_EQ((report->figures.present & SORVANE_HAS_SCORE) != 0, answered);
        EXPECT_EQ((report->figures.present & SORVANE_HAS_QUANTILES) != 0, answered);
        if (answered) {
            EXPECT_EQ(report->figures.expected_replies, 10);
            EXPECT_EQ(report->figures.probes, 10u);
            EXPECT_EQ(report->figures.unique_replies, 10u);
            EXPECT_EQ(report->figures.lost, 0u);
            EXPECT_EQ(report->figures.loss_percent, 0.0);
            EXPECT_LE(report->figures.min_ms, report->figures.median_ms);
            EXPECT_LE(report->figures.p99_ms, report->figures.max_ms);
        }
    }
    EXPECT_EQ(call.of(14)->duplicate_of, 11u);
    EXPECT_GE(call.of(11)->figures.min_ms, 30.0);
    uint32_t loopback = ipv4_network_order("127.0.24.1");
    EXPECT_EQ(std::memcmp(call.of(11)->address, &loopback, 4), 0);

    // The list: every answered target of both runs.
    EXPECT_EQ(result.figures.replies, 30);
    EXPECT_EQ(result.figures.expected_replies, 10);
    EXPECT_EQ(result.figures.probes, 30u);
    EXPECT_EQ(result.figures.loss_percent, 0.0);
    EXPECT_NE(result.figures.present & SORVANE_HAS_SCORE, 0u);
    EXPECT_LE(result.figures.min_ms, call.of(12)->figures.min_ms);
    EXPECT_GE(result.figures.max_ms, call.of(11)->figures.max_ms);

    // Progress after the look-ups and after each run.
    ASSERT_EQ(call.progress.size(), 3u);
    EXPECT_EQ(call.progress[0].runs_done, 0u);
    EXPECT_EQ(call.progress[1].runs_done, 1u);
    EXPECT_EQ(call.progress[1].targets_done, 3u);
    EXPECT_EQ(call.progress[2].runs_done, 2u);
    EXPECT_EQ(call.progress[2].targets_done, 4u);
    for (const progress_call& progress : call.progress) {
        EXPECT_EQ(progress.runs, 2u);
        EXPECT_EQ(progress.targets, 4u);
        EXPECT_DOUBLE_EQ(progress.expected_seconds, result.expected_s);
    }

    // Outcomes of each probed target, in rank order, as the reports stand.
    ASSERT_EQ(call.outcome_calls.size(), 4u);
    const uint32_t probed_in_rank_order[] = {12, 13, 11, 16};
    for (size_t i = 0; i < 4; ++i) {
        const report_outcomes_call& outcomes = call.outcome_calls[i];
        EXPECT_EQ(outcomes.report.id, probed_in_rank_order[i]);
        EXPECT_EQ(
            std::memcmp(&outcomes.report, call.of(outcomes.report.id), sizeof outcomes.report), 0);
        EXPECT_EQ(outcomes.outcomes.size(), 10u);
        if (outcomes.report.status == PROBE_OK) {
            expect_library_figures_of_outcomes(outcomes);
        }
    }
}

// Endpoints that are not one host are never sent a datagram: a listener on
// an address taken for an interface's broadcast hears nothing, and no send
// went to any of them, while the unicast target beside them answered.
TEST(Measure, NeverSendsToAddressesThatAreNotOneHost) {
    echo_responder listener("127.0.24.5");
    echo_responder echo("127.0.24.6");
    ASSERT_TRUE(listener.ok() && echo.ok());
    send_log sends;
    static uint32_t fake_broadcast;
    fake_broadcast = ipv4_network_order("127.0.24.5");
    g_platform.interface_broadcasts = [](uint32_t* broadcasts, int capacity) {
        if (capacity > 0) {
            broadcasts[0] = fake_broadcast;
        }
        return 1;
    };

    measure_call call;
    call.add("127.0.24.5", listener.port(), 1)
        .add("224.0.0.1", listener.port(), 2)
        .add("239.255.255.250", 1900, 3)
        .add("255.255.255.255", listener.port(), 4)
        .add("127.255.255.255", listener.port(), 5)
        .add("0.0.0.0", listener.port(), 6)
        .add("0.1.2.3", listener.port(), 7)
        .add("240.0.0.1", listener.port(), 8)
        .add("127.0.24.6", echo.port(), 9);
    ASSERT_EQ(call.run(1), PROBE_OK);
    listener.stop();
    echo.stop();

    EXPECT_EQ(listener.received(), 0u);
    EXPECT_EQ(send_log::addresses(), std::set<uint32_t>{ipv4_network_order("127.0.24.6")});
    const uint32_t reasons[] = {
        SORVANE_REPORT_INTERFACE_BROADCAST, SORVANE_REPORT_MULTICAST,
        SORVANE_REPORT_MULTICAST,           SORVANE_REPORT_LIMITED_BROADCAST,
        SORVANE_REPORT_LOOPBACK_BROADCAST,  SORVANE_REPORT_THIS_NETWORK,
        SORVANE_REPORT_THIS_NETWORK,        SORVANE_REPORT_RESERVED};
    for (uint32_t id = 1; id <= 8; ++id) {
        SCOPED_TRACE(id);
        ASSERT_NE(call.of(id), nullptr);
        EXPECT_EQ(call.of(id)->status, PROBE_ERR_NOT_UNICAST);
        EXPECT_EQ(call.of(id)->flags, reasons[id - 1]);
        EXPECT_EQ(call.of(id)->run, 0u);
    }
    EXPECT_EQ(call.of(9)->status, PROBE_OK);
    EXPECT_EQ(call.of(9)->rank, 1u);
}

// The same name many times is looked up once and measured once: the repeats
// are duplicates of the first.
TEST(Measure, RepeatedEndpointsAreMeasuredOnce) {
    echo_responder echo("127.0.24.7");
    ASSERT_TRUE(echo.ok());
    hosts_file hosts("127.0.24.7 relay.test\n");
    measure_call call;
    call.add("relay.test", echo.port(), 1)
        .add("RELAY.test", echo.port(), 2)
        .add("127.0.24.7", echo.port(), 3)
        .add("relay.test", echo.port(), 4);
    call.options.hosts_file = hosts.path();
    ASSERT_EQ(call.run(1), PROBE_OK);
    echo.stop();
    EXPECT_EQ(echo.received(), 5u);
    EXPECT_EQ(call.result.runs, 1u);
    EXPECT_EQ(call.of(1)->status, PROBE_OK);
    for (uint32_t id = 2; id <= 4; ++id) {
        EXPECT_EQ(call.of(id)->status, PROBE_ERR_DUPLICATE);
        EXPECT_EQ(call.of(id)->duplicate_of, 1u);
    }
}

// Nothing usable: no run, the call returns at once.
TEST(Measure, NoUsableEndpointMakesNoRun) {
    measure_call call;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call.run(1), PROBE_ERR_NO_TARGETS);
    EXPECT_EQ(call.result.report_count, 0u);
    call.add("224.0.0.9", 7, 1).add("nowhere.test", 7, 2);
    hosts_file hosts("");
    call.options.hosts_file = hosts.path();
    EXPECT_EQ(call.run(1), PROBE_ERR_NO_TARGETS);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(call.result.runs, 0u);
    EXPECT_EQ(call.result.expected_s, 0.0);
    EXPECT_EQ(call.of(1)->status, PROBE_ERR_NOT_UNICAST);
    EXPECT_EQ(call.of(2)->status, PROBE_ERR_UNRESOLVED);
    EXPECT_TRUE(call.outcome_calls.empty());
}

} // namespace
