// The senders with a faked send, sleep and clock: what leaves, in which
// order, with which pauses.
#include "echo_responder.h"
#include "engine/probe_exchange.h"
#include "engine/sender.h"
#include "fault_platform.h"
#include "platform_fakes.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the fakes saw, in order: "S" for a send (it takes 3 us of the trace's
// clock), and for a sleep the time it was asked for, in milliseconds, or in
// microseconds ("4985us") when not whole.
struct sender_trace {
    std::mutex lock;
    std::vector<std::string> steps;
    std::vector<plat_send_result> send_results; // by send; OK once used up
    size_t sends = 0;
    int64_t now_us = 1000000;
    std::vector<int64_t> overruns_us; // by sleep: how much longer it lasts; 0 once used up
    size_t sleeps = 0;
    std::vector<int64_t> send_times_us;
    std::vector<ipv4_socket_address> destinations;
    std::vector<std::string> bad_datagrams;
    std::map<uint32_t, std::set<std::thread::id>> senders_by_address;
    std::map<uint32_t, int> sends_by_address;
    // Left null when the stamp on the wire is the plain clock value. When set, trace_send takes
    // the target's offset off first.
    const table_target* watched = nullptr; // its offset is on the wire
    std::vector<uint32_t> clock_at_send;   // of the watched target's sends
    int unpublished_at_send = 0;
};

sender_trace* g_trace = nullptr;

// At a million ticks a second one tick is one microsecond, so a stamp can be compared with now_us
// directly.
int64_t trace_frequency() {
    return 1000000;
}

int64_t trace_ticks() {
    std::lock_guard<std::mutex> held(g_trace->lock);
    return g_trace->now_us;
}

void trace_sleep(uint32_t us) {
    std::lock_guard<std::mutex> held(g_trace->lock);
    int64_t overrun =
        g_trace->sleeps < g_trace->overruns_us.size() ? g_trace->overruns_us[g_trace->sleeps] : 0;
    ++g_trace->sleeps;
    g_trace->now_us += static_cast<int64_t>(us) + overrun;
    g_trace->steps.push_back(us % 1000 == 0 ? std::to_string(us / 1000)
                                            : std::to_string(us) + "us");
}

// Checks the datagram itself: 8 bytes, the magic, and a stamp taken at this
// send (the clock only moves in sleeps and sends, so it must equal now).
plat_send_result trace_send(plat_socket, const void* data, int size,
                            const ipv4_socket_address* destination) {
    std::lock_guard<std::mutex> held(g_trace->lock);
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t stamp = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
                     static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
    if (g_trace->watched != nullptr) {
        stamp = stamp_from_wire(g_trace->watched, stamp);
        g_trace->clock_at_send.push_back(stamp);
        g_trace->unpublished_at_send += find_sent_stamp(g_trace->watched, stamp) < 0 ? 1 : 0;
    }
    if (size != 8 || bytes[0] != 0x46 || bytes[1] != 0x18 || bytes[2] != 0 || bytes[3] != 0 ||
        stamp != static_cast<uint32_t>(g_trace->now_us)) {
        g_trace->bad_datagrams.push_back("send " + std::to_string(g_trace->sends));
    }
    g_trace->steps.push_back("S");
    g_trace->send_times_us.push_back(g_trace->now_us);
    g_trace->destinations.push_back(*destination);
    g_trace->senders_by_address[destination->address].insert(std::this_thread::get_id());
    ++g_trace->sends_by_address[destination->address];
    g_trace->now_us += 3;
    plat_send_result result = PLAT_SEND_OK;
    if (g_trace->sends < g_trace->send_results.size()) {
        result = g_trace->send_results[g_trace->sends];
    }
    ++g_trace->sends;
    return result;
}

std::string joined(const std::vector<std::string>& steps) {
    std::string text;
    for (const std::string& step : steps) {
        text += (text.empty() ? "" : " ") + step;
    }
    return text;
}

// "S 1" five times and the round pause, `rounds` times, then the end pause.
// The round pause ends on the round's deadline, 10 ms after its start, so
// the 15 us the five sends took come off its 5 ms; the end pause then
// starts on time.
std::string served(int rounds) {
    std::string text;
    for (int round = 0; round < rounds; ++round) {
        text += std::string(text.empty() ? "" : " ") + "S 1 S 1 S 1 S 1 S 1 4985us";
    }
    return text + " 5";
}

class SenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_trace = &trace;
        g_platform.counter_frequency = trace_frequency;
        g_platform.counter_ticks = trace_ticks;
        g_platform.sleep_us = trace_sleep;
        g_platform.udp_send = trace_send;
        params.sock = 1234;
        params.rounds = 1;
        params.interval_ms = 5;
    }
    void TearDown() override {
        EXPECT_TRUE(trace.bad_datagrams.empty()) << joined(trace.bad_datagrams);
        if (g_queue_event != nullptr) {
            g_platform.event_close(g_queue_event);
        }
        g_queue_event = nullptr;
        g_pending_target = nullptr;
        g_trace = nullptr;
    }

    // Returns a pointer into the vector, and publish links the elements by address. Both hold only
    // while the vector does not reallocate, which is why the tests reserve room before the first
    // call.
    probe_target* add_target(uint32_t address, uint16_t port, int32_t status) {
        probe_target target = {};
        target.id = static_cast<uint32_t>(targets.size() + 1);
        target.address = address;
        target.port = port;
        target.status = status;
        targets.push_back(target);
        return &targets.back();
    }

    // A schedule due now, as a sender's is when it takes a target on time.
    send_schedule* due_now() {
        schedule.due_us = trace.now_us;
        return &schedule;
    }

    // Links the targets and publishes them as the queue, as the exchange does.
    void publish() {
        // Written as i + 1 < size so that an empty vector makes no pass; size() - 1 would wrap
        // round to a huge number.
        for (size_t i = 0; i + 1 < targets.size(); ++i) {
            targets[i].next = &targets[i + 1];
        }
        g_pending_target = targets.empty() ? nullptr : &targets[0];
        g_queue_event = g_platform.event_create();
        ASSERT_NE(g_queue_event, nullptr);
    }

    platform_guard guard;
    sender_trace trace;
    sender_params params;
    send_schedule schedule = {};
    std::vector<probe_target> targets; // reserved by each test before use
};

TEST_F(SenderTest, OneRoundPacesFiveProbesThenPausesTwice) {
    targets.reserve(1);
    probe_target* target = add_target(0x0200007F, 7, PROBE_OK);
    EXPECT_EQ(send_target_probes(target, &params, due_now()), PROBE_OK);
    EXPECT_EQ(joined(trace.steps), served(1));
}

TEST_F(SenderTest, EveryRoundEndsWithTheIntervalPause) {
    targets.reserve(1);
    params.rounds = 3;
    probe_target* target = add_target(0x0200007F, 7, PROBE_OK);
    EXPECT_EQ(send_target_probes(target, &params, due_now()), PROBE_OK);
    EXPECT_EQ(joined(trace.steps), served(3));
}

// Sleeps that overrun. The probes of a round never leave closer together
// than the 1 ms pause; the round's pause ends on its deadline, taking off
// what the sleeps before it overran, unless the sender is then more than
// SCHEDULE_MAX_BEHIND_US behind, when the schedule goes on from there.
TEST_F(SenderTest, OverrunsAreTakenOffTheRoundPauseUnlessFarBehind) {
    struct overrun_case {
        const char* name;
        std::vector<int64_t> overruns_us;     // by sleep
        std::vector<int64_t> send_offsets_us; // from the target's start
        int64_t end_offset_us;                // when its last pause ends
        int64_t due_offset_us;                // what the schedule is due at then
    };
    const int64_t most = SCHEDULE_MAX_BEHIND_US;
    const overrun_case cases[] = {
        {"on time", {}, {0, 1003, 2006, 3009, 4012}, 15000, 15000},
        {"every sleep 300 us over",
         std::vector<int64_t>(7, 300),
         {0, 1303, 2606, 3909, 5212},
         15300,
         15000},
        {"the round pause as far over as the schedule keeps",
         {0, 0, 0, 0, 0, most},
         {0, 1003, 2006, 3009, 4012},
         15000,
         15000},
        {"the round pause further over: the schedule goes on from there",
         {0, 0, 0, 0, 0, most + 1},
         {0, 1003, 2006, 3009, 4012},
         15000 + most + 1,
         15000 + most + 1},
        {"probe pauses past the round's deadline: no round pause",
         {2000, 2000, 2000, 2000, 2000},
         {0, 3003, 6006, 9009, 12012},
         20015,
         20015},
    };
    targets.reserve(1);
    probe_target* target = add_target(0x0200007F, 7, PROBE_OK);
    for (const overrun_case& c : cases) {
        trace.send_times_us.clear();
        trace.sleeps = 0;
        trace.overruns_us = c.overruns_us;
        const int64_t start = trace.now_us;
        EXPECT_EQ(send_target_probes(target, &params, due_now()), PROBE_OK) << c.name;
        std::vector<int64_t> offsets;
        for (int64_t sent : trace.send_times_us) {
            offsets.push_back(sent - start);
        }
        EXPECT_EQ(offsets, c.send_offsets_us) << c.name;
        EXPECT_EQ(trace.now_us - start, c.end_offset_us) << c.name;
        EXPECT_EQ(schedule.due_us - start, c.due_offset_us) << c.name;
    }
}

TEST_F(SenderTest, DestinationIsFamilyPortInNetworkOrderAndAddressAsStored) {
    targets.reserve(1);
    probe_target* target = add_target(0x0403027Fu, 0x1234, PROBE_OK);
    send_target_probes(target, &params, due_now());
    ASSERT_EQ(trace.destinations.size(), 5u);
    for (const ipv4_socket_address& destination : trace.destinations) {
        EXPECT_EQ(destination.family, 2);
        EXPECT_EQ(destination.port, plat_htons(0x1234));
        EXPECT_EQ(destination.address, 0x0403027Fu);
        for (uint8_t zero : destination.zero) {
            EXPECT_EQ(zero, 0);
        }
    }
}

TEST_F(SenderTest, TimedOutSendsMakeNoProbePauseAndKeepTheTargetUsable) {
    targets.reserve(1);
    params.rounds = 3;
    trace.send_results.assign(15, PLAT_SEND_TIMED_OUT);
    probe_target* target = add_target(0x0200007F, 7, PROBE_OK);
    EXPECT_EQ(send_target_probes(target, &params, due_now()), PROBE_OK);
    // Every probe is tried once; the pauses are rounds x 5 ms + 5 ms, less
    // the time the sends took.
    EXPECT_EQ(joined(trace.steps), "S S S S S 4985us S S S S S 4985us S S S S S 4985us 5");
    EXPECT_EQ(trace.now_us - 1000000, 3 * 5000 + 5000);
}

TEST_F(SenderTest, OneTimedOutSendIsSkippedAndTheRoundGoesOn) {
    targets.reserve(1);
    trace.send_results = {PLAT_SEND_OK, PLAT_SEND_TIMED_OUT};
    probe_target* target = add_target(0x0200007F, 7, PROBE_OK);
    EXPECT_EQ(send_target_probes(target, &params, due_now()), PROBE_OK);
    EXPECT_EQ(joined(trace.steps), "S 1 S S 1 S 1 S 1 4985us 5");
}

TEST_F(SenderTest, FailedSendEndsTheTargetAfterOnePause) {
    struct failure_case {
        int failing_send;
        const char* steps;
    };
    const failure_case cases[] = {
        {0, "S 4997us"},
        {3, "S 1 S 1 S 1 S 4988us"},
        {7, "S 1 S 1 S 1 S 1 S 1 4985us S 1 S 1 S 4991us"},
    };
    targets.reserve(1);
    params.rounds = 2;
    probe_target* target = add_target(0x0200007F, 7, PROBE_OK);
    for (const failure_case& failure : cases) {
        trace.steps.clear();
        trace.sends = 0;
        trace.send_results.assign(static_cast<size_t>(failure.failing_send), PLAT_SEND_OK);
        trace.send_results.push_back(PLAT_SEND_FAILED);
        EXPECT_EQ(send_target_probes(target, &params, due_now()), PROBE_ERR_SEND)
            << failure.failing_send;
        EXPECT_EQ(joined(trace.steps), failure.steps) << failure.failing_send;
    }
}

// The wire carries the clock value plus the target's offset; each stamp is
// published before its probe leaves (an echo may beat sendto's return), and
// only the stamps of probes that left stay published, as clock values.
TEST_F(SenderTest, PublishesEachStampBeforeItsSendAndKeepsOnlyThoseThatLeft) {
    targets.reserve(1);
    params.rounds = 2;
    probe_target* target = add_target(0x0200007F, 7, PROBE_OK);
    address_table* table = new_address_table(target, 2);
    ASSERT_NE(table, nullptr);
    table->targets[0].stamp_offset = 0x9E3779B9u;
    params.table = table;
    trace.watched = &table->targets[0];
    trace.now_us = (int64_t{1} << 32) - 3000; // the clock wraps during the target
    trace.send_results = {PLAT_SEND_OK, PLAT_SEND_TIMED_OUT, PLAT_SEND_OK,    PLAT_SEND_OK,
                          PLAT_SEND_OK, PLAT_SEND_OK,        PLAT_SEND_FAILED};
    EXPECT_EQ(send_target_probes(target, &params, due_now()), PROBE_ERR_SEND);
    EXPECT_EQ(trace.unpublished_at_send, 0);
    ASSERT_EQ(trace.clock_at_send.size(), 7u);
    std::vector<uint32_t> left;
    for (size_t i = 0; i < trace.clock_at_send.size(); ++i) {
        if (i != 1 && i != 6) {
            left.push_back(trace.clock_at_send[i]);
        }
    }
    std::vector<uint32_t> published;
    for (int32_t i = 0; i < sent_count(&table->targets[0]); ++i) {
        published.push_back(sent_stamp(&table->targets[0], i));
    }
    EXPECT_EQ(published, left);
    EXPECT_EQ(find_sent_stamp(&table->targets[0], trace.clock_at_send[1]), -1);
    EXPECT_EQ(find_sent_stamp(&table->targets[0], trace.clock_at_send[6]), -1);
    trace.watched = nullptr;
    free_address_table(table);
}

TEST_F(SenderTest, MissingProbeBufferSendsNothingAndKeepsTheTargetUsable) {
    g_platform.alloc = [](size_t) -> void* { return nullptr; };
    targets.reserve(1);
    probe_target* target = add_target(0x0200007F, 7, PROBE_OK);
    EXPECT_EQ(send_target_probes(target, &params, due_now()), PROBE_OK);
    EXPECT_TRUE(trace.steps.empty()) << joined(trace.steps);
}

TEST_F(SenderTest, EmptyQueueEndsAfterTheStartDelay) {
    publish();
    EXPECT_EQ(sender_thread(&params), 0u);
    EXPECT_EQ(joined(trace.steps), "10");
}

TEST_F(SenderTest, StartDelayIsTwiceTheInterval) {
    // An interval other than the usual 5 shows that the delay is computed from it and is not a
    // fixed 10 ms.
    params.interval_ms = 7;
    publish();
    sender_thread(&params);
    EXPECT_EQ(joined(trace.steps), "14");
}

TEST_F(SenderTest, UnusableTargetsArePassedOverWithoutPause) {
    // Unusable targets stand before and after the usable one, so skipping is tried at the head, in
    // the middle and at the end of the queue.
    targets.reserve(4);
    add_target(0xFFFFFFFFu, 7, PROBE_ERR_UNRESOLVED);
    add_target(0x0200007F, 7, PROBE_ERR_DUPLICATE);
    add_target(0x0300007F, 7, PROBE_OK);
    add_target(0xFFFFFFFFu, 7, PROBE_ERR_UNRESOLVED);
    publish();
    EXPECT_EQ(sender_thread(&params), 0u);
    EXPECT_EQ(joined(trace.steps), "10 " + served(1));
    ASSERT_EQ(trace.destinations.size(), 5u);
    EXPECT_EQ(trace.destinations[0].address, 0x0300007Fu);
    EXPECT_EQ(targets[0].status, PROBE_ERR_UNRESOLVED);
    EXPECT_EQ(targets[1].status, PROBE_ERR_DUPLICATE);
    EXPECT_EQ(targets[2].status, PROBE_OK);
    EXPECT_EQ(g_pending_target, nullptr);
}

TEST_F(SenderTest, FailedTargetIsMarkedAndTheNextOneStillServed) {
    targets.reserve(2);
    add_target(0x0200007F, 7, PROBE_OK);
    add_target(0x0300007F, 7, PROBE_OK);
    trace.send_results = {PLAT_SEND_FAILED};
    publish();
    EXPECT_EQ(sender_thread(&params), 0u);
    EXPECT_EQ(targets[0].status, PROBE_ERR_SEND);
    EXPECT_EQ(targets[1].status, PROBE_OK);
    EXPECT_EQ(joined(trace.steps), "10 S 4997us " + served(1));
}

// Two real threads share one queue; sleeps only yield, so they interleave
// densely. Every usable target must get all its probes from one sender.
TEST_F(SenderTest, TwoThreadsTakeEveryTargetExactlyOnce) {
    g_platform = platform_defaults();
    g_platform.udp_send = trace_send;
    g_platform.sleep_us = [](uint32_t) { std::this_thread::yield(); };
    const int count = 120;
    params.rounds = 2;
    targets.reserve(count);
    for (int i = 0; i < count; ++i) {
        add_target(0x0000007Fu | static_cast<uint32_t>(i + 1) << 24, 7,
                   i % 7 == 3 ? PROBE_ERR_DUPLICATE : PROBE_OK);
    }
    publish();
    plat_thread senders[2] = {g_platform.thread_start(sender_thread, &params),
                              g_platform.thread_start(sender_thread, &params)};
    ASSERT_NE(senders[0], nullptr);
    ASSERT_NE(senders[1], nullptr);
    for (plat_thread sender : senders) {
        g_platform.thread_wait(sender);
    }
    EXPECT_EQ(g_platform.threads_ended(senders, 2), 1);
    for (plat_thread sender : senders) {
        g_platform.thread_close(sender);
    }
    g_platform.counter_ticks = trace_ticks; // the trace's own clock, for TearDown
    trace.bad_datagrams.clear();            // stamps came from the real clock

    EXPECT_EQ(g_pending_target, nullptr);
    for (const probe_target& target : targets) {
        bool usable = target.status != PROBE_ERR_DUPLICATE;
        EXPECT_EQ(trace.sends_by_address[target.address], usable ? 10 : 0) << target.id;
        EXPECT_EQ(trace.senders_by_address[target.address].size(), usable ? 1u : 0u) << target.id;
        if (usable) {
            EXPECT_EQ(target.status, PROBE_OK) << target.id;
        }
    }
}

// The exchange hands both threads the run's rounds and a 5 ms interval.
TEST(SenderParams, ExchangeGivesBothSendersTheRoundsAndFiveMilliseconds) {
    fault_platform platform;
    platform.speed_up_clock(100);
    static std::vector<sender_params> seen;
    static plat_thread (*real_start)(plat_thread_body, void*);
    seen.clear();
    real_start = g_platform.thread_start;
    g_platform.thread_start = [](plat_thread_body body, void* argument) {
        seen.push_back(*static_cast<const sender_params*>(argument));
        return real_start(body, argument);
    };
    const uint16_t closed = closed_udp_port("127.0.0.2");
    ASSERT_NE(closed, 0);
    probe_target* list = make_host_list(platform, {{"127.0.0.2", closed, 1}});
    ASSERT_EQ(list->status, -7);
    list->status = PROBE_OK;
    list->address = 0x0200007F;
    int32_t captured = -1;
    address_table* table = new_address_table(list, 3);
    capture_slot* slots = run_probe_exchange(list, 3, table, nullptr, &captured);
    free_capture_array(slots);
    free_address_table(table);
    release_host_list(list);
    ASSERT_EQ(seen.size(), 2u);
    for (const sender_params& params : seen) {
        EXPECT_EQ(params.rounds, 3);
        EXPECT_EQ(params.interval_ms, 5u);
    }
    EXPECT_EQ(platform.counts().sends_ok, 15);
    EXPECT_EQ(g_pending_target, nullptr);
    EXPECT_TRUE(platform.nothing_left());
}

} // namespace
