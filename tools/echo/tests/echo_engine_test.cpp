// The engine itself, over loopback sockets: what its counters say about
// the datagrams it was sent.
#include "engine/echo_server.h"

#include "echo_test_address.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

using namespace echo;

namespace {

// Every reason a datagram, or one copy of it, is not echoed.
uint64_t drops(const counters& c) {
    uint64_t sum = 0;
    for (size_t r = 0; r < drop_reason_count; ++r) {
        const auto reason = static_cast<drop_reason>(r);
        // Receive errors were never received; queued-at-exit is counted apart.
        if (reason != drop_reason::receive_errors && reason != drop_reason::queued_at_exit) {
            sum += c.dropped[r];
        }
    }
    return sum;
}

struct impairment_row {
    const char* name;
    impairment imp;
    size_t max_pending; // queue bound, in echoes
};

class EchoCountersAddUp : public ::testing::TestWithParam<impairment_row> {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(net::start(&error)) << error;
    }
    void TearDown() override {
        net::stop();
    }
};

// A datagram sent is received once, and then either echoed (a duplicate:
// twice), dropped for one reason or still queued at the stop. With a full
// queue, a duplicate's copies can end differently; each is counted once.
TEST_P(EchoCountersAddUp, ReceivedIsEchoedLessDuplicatesPlusDropsPlusQueued) {
    const impairment_row& row = GetParam();
    config settings = default_config();
    settings.budget = budget_limits{}; // no budget: every datagram meets the impairments
    settings.seed_given = true;
    settings.seed = 18;
    settings.max_pending = row.max_pending;
    listener_config wanted;
    wanted.imp = row.imp;
    settings.listeners.push_back(wanted); // 0.0.0.0, a free port

    echo_engine engine(settings);
    std::string error;
    ASSERT_TRUE(engine.open(&error)) << error;
    endpoint target{ip("127.0.0.3"), engine.bound()[0].port};
    endpoint client_bound;
    net::socket_id client = net::open_udp(endpoint{ip("127.0.0.2"), 0}, &client_bound, &error);
    ASSERT_NE(client, net::no_socket) << error;

    std::atomic<bool> stop{false};
    std::thread serving([&] { engine.run(stop); });
    // Probes, stamped with a count, as a prober sends them; and datagrams of
    // another kind, past the foreign limit.
    const int probes = 600;
    const int others = static_cast<int>(default_foreign_limit) + 24;
    const int sent = probes + others;
    for (int i = 0; i < sent; ++i) {
        uint8_t payload[16] = {0};
        size_t length = probe_size;
        if (i < probes) {
            const uint32_t words[2] = {probe_magic, static_cast<uint32_t>(i)};
            for (int b = 0; b < 8; ++b) {
                payload[b] = static_cast<uint8_t>(words[b / 4] >> (8 * (b % 4)));
            }
        } else {
            length = static_cast<size_t>(
                std::snprintf(reinterpret_cast<char*>(payload), sizeof payload, "other %d", i));
        }
        ASSERT_TRUE(net::send(client, payload, length, target, endpoint{}));
        if (i % 50 == 49) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Long enough for the short delays to be served, not the long ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    serving.join();
    net::close_udp(client);

    counters c = engine.totals();
    SCOPED_TRACE(format_counters(c, true));
    EXPECT_EQ(c.received, static_cast<uint64_t>(sent));
    EXPECT_EQ(c.received + c.duplicated,
              c.echoed + drops(c) + c.dropped_by(drop_reason::queued_at_exit));
    EXPECT_EQ(c.dropped_by(drop_reason::foreign_limit), 24u);
    if (row.imp.duplicate_percent > 0) {
        EXPECT_GT(c.duplicated, 0u);
    }
    if (row.max_pending < static_cast<size_t>(sent)) {
        EXPECT_GT(c.dropped_by(drop_reason::queue_full), 0u)
            << "the row meant to fill the queue did not";
    }
}

// Windows waits with select(), on at most FD_SETSIZE sockets: one more
// listener used to be bound and then end the program on its first wait.
TEST(EchoEngine, MoreListenersThanTheSystemCanWaitOnAreRefusedBeforeAnyIsBound) {
    if (net::max_sockets() > 65536) {
        GTEST_SKIP() << "no bound of the wait's own on this system";
    }
    std::string error;
    ASSERT_TRUE(net::start(&error)) << error;
    {
        config settings = default_config();
        settings.listeners.assign(net::max_sockets() + 1, listener_config{});
        echo_engine engine(settings);
        EXPECT_FALSE(engine.open(&error));
        EXPECT_NE(error.find("at most " + std::to_string(net::max_sockets())), std::string::npos)
            << error;
        EXPECT_TRUE(engine.bound().empty());
    }
    net::stop();
}

impairment make(double delay, double jitter, double loss, double duplicate) {
    impairment imp;
    imp.delay_ms = delay;
    imp.jitter_ms = jitter;
    imp.loss_percent = loss;
    imp.duplicate_percent = duplicate;
    return imp;
}

INSTANTIATE_TEST_SUITE_P(
    Impairments, EchoCountersAddUp,
    ::testing::Values(impairment_row{"prompt_duplicates", make(0, 0, 0, 50), 65536},
                      impairment_row{"loss_and_duplicates", make(0, 0, 40, 40), 65536},
                      impairment_row{"delayed_duplicates", make(20, 10, 0, 50), 65536},
                      impairment_row{"duplicates_full_queue", make(20, 15, 10, 50), 8},
                      impairment_row{"queued_at_exit_full_queue", make(10000, 0, 0, 50), 100}),
    [](const ::testing::TestParamInfo<impairment_row>& row) { return row.param.name; });

} // namespace
