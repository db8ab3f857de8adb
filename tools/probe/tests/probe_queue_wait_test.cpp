// How long a request may wait for its turn: until the moment that still
// leaves room for its own measurement before its answer is due, not until
// the answer is due.
#include "exporter/run_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(QueueWait, ARequestWhoseMeasurementCannotEndInTimeNeverJoinsTheLine) {
    struct {
        const char* name;
        int rounds;
        double short_by_s; // the answer is due this much before the measurement could end
    } cases[] = {
        {"one_round_by_a_little", 1, 0.05},
        {"hundred_rounds_by_half_a_second", 100, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe::run_queue queue(50);
        probe::run_request request;
        request.rounds = c.rounds;
        request.endpoints = {probe::endpoint_key(0x0200007Fu, 7)};
        const double own = probe::expected_endpoints_seconds(request.endpoints, request.rounds);
        ASSERT_GT(own, c.short_by_s + 1.0);
        request.answer_by = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(own - c.short_by_s));

        std::atomic<bool> returned{false};
        std::atomic<int> outcome{-1};
        std::thread caller([&] {
            std::shared_ptr<const probe::shared_result> result;
            outcome = static_cast<int>(queue.wait_for_run(request, &result));
            returned = true;
        });
        // A queue that forgets the measurement's own length lets it wait
        // until the answer is due: in the line all that time.
        int most_waiting = 0;
        while (!returned) {
            most_waiting = std::max(most_waiting, queue.waiting());
            std::this_thread::yield();
        }
        caller.join();
        EXPECT_EQ(outcome, static_cast<int>(probe::admission::timed_out));
        EXPECT_EQ(most_waiting, 0) << "it waited in the line for a turn that could not help";
        EXPECT_FALSE(queue.running());
    }
}

} // namespace
