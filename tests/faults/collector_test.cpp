// The collector driven directly, with a scripted readiness wait, receive,
// clock and end check: what it stores, and exactly when it returns.
#include "engine/collector.h"
#include "engine/probe_datagram.h"
#include "platform_fakes.h"
#include "sorvane.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

namespace {

const uint32_t SOURCE_ADDRESS = 0x0900007Fu;
// The scripted target's secret offset: the wire carries stamp + offset.
const uint32_t OFFSET = 0xF0000000u;
const uint32_t STAMP = 0x04030201u; // the first probe's clock value

// The bytes of an echo of the probe stamped `stamp`, as they travel.
std::vector<uint8_t> echo_of(uint32_t stamp) {
    uint32_t wire = stamp + OFFSET;
    return {0x46,
            0x18,
            0,
            0,
            static_cast<uint8_t>(wire),
            static_cast<uint8_t>(wire >> 8),
            static_cast<uint8_t>(wire >> 16),
            static_cast<uint8_t>(wire >> 24)};
}
// The 8 bytes of a probe as they travel: `magic`, then `wire`.
std::vector<uint8_t> probe_bytes(uint32_t wire, uint32_t magic = PROBE_MAGIC) {
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(magic >> (8 * i));
        bytes[4 + i] = static_cast<uint8_t>(wire >> (8 * i));
    }
    return bytes;
}

const uint16_t TARGET_PORT = 4242;

// One departure report as udp_read_departure hands it over.
struct scripted_departure {
    plat_departure_status status;
    std::vector<uint8_t> payload;
    uint32_t departure_us;
    uint16_t port = TARGET_PORT; // host order
    uint32_t address = SOURCE_ADDRESS;
};

// One readiness wait: the clock moves by `advance_us`, then the wait gives
// `ready`; a readable pass's receive returns `received` after storing
// `bytes` and, if `with_source`, a source address. The pass's departure
// reports are waiting while it lasts.
struct scripted_pass {
    uint32_t advance_us;
    int ready;
    int received;
    std::vector<uint8_t> bytes;
    bool with_source;
    uint32_t source_address = SOURCE_ADDRESS;
    std::deque<scripted_departure> departures = {};
};

scripted_pass timeout_after(uint32_t advance_us) {
    return scripted_pass{advance_us, 0, 0, {}, false};
}

scripted_pass datagram(uint32_t advance_us, std::vector<uint8_t> bytes) {
    int size = static_cast<int>(bytes.size());
    return scripted_pass{advance_us, 1, size, std::move(bytes), true};
}

const int PASS_LIMIT = 100000;

struct collector_script {
    std::deque<scripted_pass> passes; // then plain 10 ms time-outs
    scripted_pass current = timeout_after(0);
    int64_t now_us = 0;
    int64_t receive_us = 0;            // how long each receive takes
    std::vector<uint32_t> pass_stamps; // the clock when each wait returned
    int waits = 0;
    int receives = 0;
    int departure_reads = 0;
    int bad_arguments = 0;
    // The end check: -1 always, or 0 until the clock has moved
    // `senders_run_us` past the start, 1 afterwards.
    int fixed_answer = 2;
    int64_t start_us = 0;
    int64_t senders_run_us = 0;
    int64_t last_running_us = -1; // clock at the last check that saw a sender
};

collector_script* g_script = nullptr;

int64_t script_frequency() {
    return 1000000;
}

int64_t script_ticks() {
    return g_script->now_us;
}

int script_wait(plat_socket sock, int32_t timeout_us) {
    if (sock != 77 || timeout_us != 10000) {
        ++g_script->bad_arguments;
    }
    if (++g_script->waits > PASS_LIMIT) {
        throw 999; // the collector never ended
    }
    if (g_script->passes.empty()) {
        g_script->current = timeout_after(10000);
    } else {
        g_script->current = g_script->passes.front();
        g_script->passes.pop_front();
    }
    g_script->now_us += g_script->current.advance_us;
    g_script->pass_stamps.push_back(static_cast<uint32_t>(g_script->now_us));
    return g_script->current.ready;
}

plat_receive_status script_receive(plat_socket sock, void* data, int size, int* length,
                                   ipv4_socket_address* source) {
    ++g_script->receives;
    if (sock != 77 || size != 8) {
        ++g_script->bad_arguments;
    }
    const scripted_pass& pass = g_script->current;
    auto* bytes = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < pass.bytes.size() && i < static_cast<size_t>(size); ++i) {
        bytes[i] = pass.bytes[i];
    }
    if (pass.with_source) {
        source->family = 2;
        source->port = plat_htons(4242);
        source->address = pass.source_address;
    }
    g_script->now_us += g_script->receive_us;
    // -1 scripts what Windows reports as an error: a longer datagram when it
    // stored one, else nothing delivered.
    if (pass.received >= 0) {
        *length = pass.received;
        return PLAT_RECEIVE_DATAGRAM;
    }
    if (pass.with_source) {
        *length = size;
        return PLAT_RECEIVE_TRUNCATED;
    }
    return PLAT_RECEIVE_FAILED;
}

plat_departure_status script_read_departure(plat_socket sock, void* payload, int size, int* length,
                                            plat_address* destination, int64_t* departure_ticks) {
    ++g_script->departure_reads;
    if (sock != 77 || size != 8) {
        ++g_script->bad_arguments;
    }
    std::deque<scripted_departure>& waiting = g_script->current.departures;
    if (waiting.empty()) {
        return PLAT_DEPARTURE_NONE;
    }
    scripted_departure report = waiting.front();
    waiting.pop_front();
    if (report.status == PLAT_DEPARTURE_STAMPED) {
        *length = static_cast<int>(report.payload.size());
        std::memcpy(payload, report.payload.data(), report.payload.size());
        *destination = plat_address{};
        destination->family = PLAT_AF_INET;
        destination->port = plat_htons(report.port);
        destination->address = report.address;
        *departure_ticks = report.departure_us;
    }
    return report.status;
}

int script_threads_ended(const plat_thread* threads, int count) {
    if (count != 2 || threads[0] == nullptr || threads[1] == nullptr) {
        ++g_script->bad_arguments;
    }
    if (g_script->fixed_answer != 2) {
        return g_script->fixed_answer;
    }
    if (g_script->now_us - g_script->start_us < g_script->senders_run_us) {
        g_script->last_running_us = g_script->now_us;
        return 0;
    }
    return 1;
}

class CollectorTest : public ::testing::Test {
  public: // the fixture is read from the scripted platform entries too
    void SetUp() override {
        g_script = &script;
        g_platform.counter_frequency = script_frequency;
        g_platform.counter_ticks = script_ticks;
        g_platform.wait_readable = script_wait;
        g_platform.udp_receive = script_receive;
        g_platform.threads_ended = script_threads_ended;
        g_platform.udp_read_departure = script_read_departure;
        start_at(50000000);
    }
    void TearDown() override {
        EXPECT_EQ(script.bad_arguments, 0);
        free_capture_array(slots);
        free_address_table(table);
        g_script = nullptr;
    }

    void start_at(int64_t now_us) {
        script.now_us = now_us;
        script.start_us = now_us;
    }

    // The scripted datagrams come from one usable target's address, to
    // which the `sent` stamps were sent.
    int32_t collect(int32_t capacity) {
        slots = new_capture_array(capacity);
        EXPECT_NE(slots, nullptr);
        source_target.address = SOURCE_ADDRESS;
        table = new_address_table(&source_target, capacity / 10);
        EXPECT_NE(table, nullptr);
        EXPECT_EQ(table->capacity, capacity);
        table->targets[0].stamp_offset = OFFSET;
        for (uint32_t stamp : sent) {
            EXPECT_TRUE(publish_stamp(&table->targets[0], stamp));
        }
        return collect_replies(senders, 77, slots, table, &stamps);
    }

    // The status thrown by the collector, or -1.
    int collect_status(int32_t capacity) {
        try {
            collect(capacity);
        } catch (int status) {
            return status;
        }
        return -1;
    }

    platform_guard guard;
    collector_script script;
    plat_thread senders[2] = {&script, &script + 1};
    capture_slot* slots = nullptr;
    probe_target source_target = {};
    address_table* table = nullptr;
    collect_stamps stamps; // the library's stamps unless a test asks for the system's
    std::vector<uint32_t> sent = {STAMP, STAMP + 1000, STAMP + 2000, STAMP + 3000, STAMP + 4000};
};

// How one receive outcome is stored.
struct stored_case {
    const char* name;
    scripted_pass pass;
    int32_t valid;
    std::vector<uint8_t> payload;
    uint32_t source_address;
};

void PrintTo(const stored_case& row, std::ostream* out) {
    *out << row.name;
}

class CollectorStores : public CollectorTest, public ::testing::WithParamInterface<stored_case> {};

TEST_P(CollectorStores, OneSlotPerDatagram) {
    const stored_case& row = GetParam();
    script.fixed_answer = 1;
    script.receive_us = 37; // the stamp is the wait's, not the receive's
    script.passes.push_back(row.pass);
    ASSERT_EQ(collect(10), 1);
    EXPECT_EQ(script.receives, 1);
    const capture_slot& slot = slots[0];
    EXPECT_EQ(slot.valid, row.valid);
    EXPECT_EQ(slot.received_us, static_cast<uint32_t>(script.start_us + row.pass.advance_us));
    EXPECT_EQ(std::vector<uint8_t>(slot.payload, slot.payload + 8), row.payload);
    EXPECT_EQ(slot.source.address, row.source_address);
    EXPECT_EQ(slot.source.family, row.source_address == 0 ? 0 : 2);
    EXPECT_EQ(slots[1].valid, 0);
    EXPECT_EQ(slots[1].received_us, 0u);
}

const std::vector<uint8_t> PROBE = echo_of(STAMP);

INSTANTIATE_TEST_SUITE_P(
    Receives, CollectorStores,
    ::testing::Values(stored_case{"eight_bytes", datagram(300, PROBE), 1, PROBE, SOURCE_ADDRESS},
                      // Windows' longer datagram: the first 8 bytes and the source, then -1.
                      stored_case{"longer_reported_as_error",
                                  scripted_pass{300, 1, -1, PROBE, true}, 1, PROBE,
                                  SOURCE_ADDRESS}),
    [](const ::testing::TestParamInfo<stored_case>& row_info) { return row_info.param.name; });

// What cannot be credited is read and takes no slot; the echo of a sent
// probe after it still takes the first.
struct dropped_case {
    const char* name;
    scripted_pass pass;
};

void PrintTo(const dropped_case& row, std::ostream* out) {
    *out << row.name;
}

class CollectorDrops : public CollectorTest, public ::testing::WithParamInterface<dropped_case> {};

TEST_P(CollectorDrops, TakesNoSlot) {
    script.fixed_answer = 1;
    script.passes.push_back(GetParam().pass);
    script.passes.push_back(datagram(300, echo_of(STAMP + 1000)));
    ASSERT_EQ(collect(10), 1);
    EXPECT_EQ(script.receives, 2);
    EXPECT_EQ(slots[0].sent_us, STAMP + 1000);
    EXPECT_EQ(slots[0].probe, 1);
    EXPECT_EQ(slots[0].received_us, script.pass_stamps[1]);
}

scripted_pass from(uint32_t address, std::vector<uint8_t> bytes) {
    scripted_pass pass = datagram(300, std::move(bytes));
    pass.source_address = address;
    return pass;
}

std::vector<uint8_t> with_byte(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Receives, CollectorDrops,
    ::testing::Values(dropped_case{"empty_datagram", datagram(300, {})},
                      dropped_case{"one_byte", datagram(300, {0x46})},
                      dropped_case{"seven_bytes", datagram(300, {0x46, 0x18, 0, 0, 1, 2, 3})},
                      dropped_case{"wrong_magic", datagram(300, with_byte(PROBE, 0, 0x47))},
                      // The clock value a sender read, without the target's offset.
                      dropped_case{"clock_value_without_offset",
                                   datagram(300, {0x46, 0x18, 0, 0, 0x01, 0x02, 0x03, 0x04})},
                      dropped_case{"stamp_never_sent", datagram(300, echo_of(STAMP + 1))},
                      dropped_case{"stamp_sent_later", datagram(300, echo_of(STAMP + 5000))},
                      dropped_case{"sent_stamp_from_a_stranger", from(0x0A00007Fu, PROBE)},
                      // A receive that reported an error without delivering a datagram.
                      dropped_case{"nothing_delivered", scripted_pass{300, 1, -1, {}, false}}),
    [](const ::testing::TestParamInfo<dropped_case>& row_info) { return row_info.param.name; });

// A probe's echo and one copy take slots; further copies are dropped, and
// the other probes' echoes still find room.
TEST_F(CollectorTest, EachSentStampTakesAtMostTwoSlots) {
    script.fixed_answer = 1;
    for (int i = 0; i < 5; ++i) {
        script.passes.push_back(datagram(100, PROBE));
    }
    script.passes.push_back(datagram(100, echo_of(STAMP + 4000)));
    ASSERT_EQ(collect(10), 3);
    EXPECT_EQ(script.receives, 6);
    EXPECT_EQ(slots[0].probe, 0);
    EXPECT_EQ(slots[1].probe, 0);
    EXPECT_EQ(slots[2].probe, 4);
    EXPECT_EQ(slots[2].sent_us, STAMP + 4000);
}

// A stamp published while the collector runs is credited from then on: the
// senders publish each stamp before its probe leaves.
CollectorTest* g_fixture = nullptr;
int (*g_scripted_wait)(plat_socket, int32_t) = nullptr;

TEST_F(CollectorTest, StampPublishedDuringTheRunIsCreditedFromThen) {
    g_fixture = this;
    sent = {STAMP};
    script.fixed_answer = 1;
    script.passes.push_back(datagram(100, echo_of(STAMP + 1000))); // not yet sent
    script.passes.push_back(datagram(100, echo_of(STAMP + 1000)));
    g_scripted_wait = g_platform.wait_readable;
    g_platform.wait_readable = [](plat_socket sock, int32_t timeout_us) {
        if (g_fixture->script.waits == 1) { // before the second pass, the sender publishes
            publish_stamp(&g_fixture->table->targets[0], STAMP + 1000);
        }
        return g_scripted_wait(sock, timeout_us);
    };
    ASSERT_EQ(collect(10), 1);
    EXPECT_EQ(slots[0].received_us, script.pass_stamps[1]);
    EXPECT_EQ(slots[0].probe, 1);
    g_fixture = nullptr;
}

// Targets that share an address each have their own stamps and offset: an
// echo of the second one's probe is credited to it, not dropped because the
// first one never sent that stamp.
TEST_F(CollectorTest, EchoOfALaterTargetOfASharedAddressIsCreditedToIt) {
    probe_target second = {};
    second.id = 2;
    second.address = SOURCE_ADDRESS;
    source_target.address = SOURCE_ADDRESS;
    source_target.next = &second;
    slots = new_capture_array(20);
    ASSERT_NE(slots, nullptr);
    table = new_address_table(&source_target, 1);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->address_count, 1);
    ASSERT_EQ(table->addresses[0].target_count, 2);
    table_target* first = &table->targets[0];
    table_target* later = &table->targets[1];
    ASSERT_EQ(later->target, &second);
    first->stamp_offset = OFFSET;
    later->stamp_offset = OFFSET + 0x100u;
    ASSERT_TRUE(publish_stamp(first, STAMP));
    ASSERT_TRUE(publish_stamp(later, STAMP + 500));
    ASSERT_TRUE(publish_stamp(later, STAMP + 1500));
    script.fixed_answer = 1;
    // The wire stamp of `later`'s second probe: its clock value plus its offset.
    script.passes.push_back(datagram(100, echo_of(STAMP + 1500 + 0x100u)));
    script.passes.push_back(datagram(100, echo_of(STAMP)));
    ASSERT_EQ(collect_replies(senders, 77, slots, table, &stamps), 2);
    EXPECT_EQ(slots[0].sent_us, STAMP + 1500);
    EXPECT_EQ(slots[0].probe, 1);
    EXPECT_EQ(later->slots_taken[1], 1);
    EXPECT_EQ(slots[1].sent_us, STAMP);
    EXPECT_EQ(slots[1].probe, 0);
    EXPECT_EQ(first->slots_taken[0], 1);
}

TEST_F(CollectorTest, WaitingDatagramsTakeSlotsInOrderWithTheirOwnPassStamps) {
    script.fixed_answer = 1;
    script.receive_us = 37;
    for (uint32_t i = 0; i < 4; ++i) {
        script.passes.push_back(datagram(i == 2 ? 0 : 250, echo_of(STAMP + 1000 * (3 - i))));
    }
    ASSERT_EQ(collect(10), 4);
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(slots[i].probe, 3 - i);
        EXPECT_EQ(slots[i].sent_us, STAMP + 1000 * static_cast<uint32_t>(3 - i));
        EXPECT_EQ(slots[i].received_us, script.pass_stamps[i]);
    }
    EXPECT_LE(slots[1].received_us, slots[2].received_us);
}

TEST_F(CollectorTest, FullArrayReturnsAtOnceWhenOneMoreDatagramWaits) {
    script.fixed_answer = 0;            // the senders never end
    for (uint32_t i = 0; i < 11; ++i) { // each of the five probes' echo and one copy
        script.passes.push_back(datagram(100, echo_of(STAMP + 1000 * (i / 2 % 5))));
    }
    EXPECT_EQ(collect(10), 10);
    EXPECT_EQ(script.waits, 11);
    EXPECT_EQ(script.receives, 10);
}

TEST_F(CollectorTest, ExactlyCapacityDatagramsReturnAtTheNormalEnd) {
    script.senders_run_us = 100000;
    for (uint32_t i = 0; i < 10; ++i) {
        script.passes.push_back(datagram(5000, echo_of(STAMP + 1000 * (i / 2))));
    }
    EXPECT_EQ(collect(10), 10);
    EXPECT_EQ(script.receives, 10);
    ASSERT_GE(script.last_running_us, 0);
    EXPECT_GT(script.now_us - script.last_running_us, 1500000);
}

// The grace period runs from the last pass that saw a sender running and
// ends at the first pass more than 1,500,000 us after it.
struct grace_case {
    const char* name;
    int64_t start_us;
};

void PrintTo(const grace_case& row, std::ostream* out) {
    *out << row.name;
}

class CollectorGrace : public CollectorTest, public ::testing::WithParamInterface<grace_case> {};

TEST_P(CollectorGrace, EndsOnlyAfterMoreThanOneAndAHalfSeconds) {
    start_at(GetParam().start_us);
    script.senders_run_us = 95000; // checks at +10 ms ... +90 ms see a sender
    EXPECT_EQ(collect(10), 0);
    EXPECT_EQ(script.last_running_us, script.start_us + 90000);
    // 150 passes of 10 ms give exactly 1.5 s, which is not enough.
    EXPECT_EQ(script.now_us - script.last_running_us, 1510000);
}

TEST_P(CollectorGrace, ExactlyOneAndAHalfSecondsIsNotEnough) {
    start_at(GetParam().start_us);
    script.fixed_answer = 1; // ended from the start: the window opens at entry
    script.passes = {timeout_after(1500000), timeout_after(1)};
    EXPECT_EQ(collect(10), 0);
    EXPECT_EQ(script.waits, 2);
}

TEST_P(CollectorGrace, DatagramsDuringGraceAreCapturedAndDoNotExtendIt) {
    start_at(GetParam().start_us);
    script.fixed_answer = 1;
    for (uint32_t i = 0; i < 5; ++i) {
        script.passes.push_back(datagram(290000, echo_of(STAMP + 1000 * i)));
    }
    script.passes.push_back(timeout_after(50000));   // 1,500,000: goes on
    script.passes.push_back(datagram(20000, PROBE)); // 1,520,000: captured, then ends
    EXPECT_EQ(collect(10), 6);
    EXPECT_EQ(script.waits, 7);
    EXPECT_EQ(slots[5].received_us, static_cast<uint32_t>(script.start_us + 1520000));
}

INSTANTIATE_TEST_SUITE_P(
    Clock, CollectorGrace,
    ::testing::Values(grace_case{"plain", 50000000},
                      // the 32-bit microsecond clock wraps during the grace period
                      grace_case{"across_wrap", (int64_t{1} << 32) - 700000},
                      grace_case{"after_many_wraps", (int64_t{7} << 32) - 1}),
    [](const ::testing::TestParamInfo<grace_case>& row_info) { return row_info.param.name; });

TEST_F(CollectorTest, FailedWaitThrowsSelectError) {
    script.fixed_answer = 0;
    script.passes = {datagram(100, PROBE), datagram(100, PROBE),
                     scripted_pass{100, -1, 0, {}, false}};
    EXPECT_EQ(collect_status(10), PROBE_ERR_SELECT);
    EXPECT_EQ(script.receives, 2);
}

TEST_F(CollectorTest, FailedWaitDuringGraceThrowsSelectError) {
    script.fixed_answer = 1;
    script.passes = {timeout_after(1000000), scripted_pass{100, -1, 0, {}, false}};
    EXPECT_EQ(collect_status(10), PROBE_ERR_SELECT);
}

TEST_F(CollectorTest, FailingEndCheckCountsAsEnded) {
    script.fixed_answer = -1;
    script.passes.push_back(datagram(10000, PROBE));
    EXPECT_EQ(collect(10), 1);
    // No pass renewed the window: it ends 1.5 s after entry, not never.
    EXPECT_EQ(script.now_us - script.start_us, 1510000);
}

// Departure reports: each is credited to the probe it carries, sent to its
// destination's target and port, and starts that probe's round trip only
// when it lies after the probe's send stamp and before the reply's receive
// time; anything else leaves the library's send stamp.
struct departure_case {
    const char* name;
    std::vector<scripted_departure> with_echo;  // waiting in the echo's pass
    std::vector<scripted_departure> after_echo; // waiting in the next pass
    uint32_t send_delay_us;                     // the reply's, 0: the library's stamp
};

void PrintTo(const departure_case& row, std::ostream* out) {
    *out << row.name;
}

class CollectorDepartures : public CollectorTest,
                            public ::testing::WithParamInterface<departure_case> {};

// The probe was stamped STAMP; the echo's pass returns 6000 us later.
const uint32_t ECHO_AFTER_US = 6000;

scripted_departure departed(int64_t after_send_us) {
    return scripted_departure{PLAT_DEPARTURE_STAMPED, probe_bytes(STAMP + OFFSET),
                              static_cast<uint32_t>(STAMP + after_send_us)};
}

TEST_P(CollectorDepartures, CreditedToItsProbeWhenItLiesBetweenSendAndReceive) {
    const departure_case& row = GetParam();
    stamps.departures = true;
    script.fixed_answer = 1;
    start_at(STAMP + ECHO_AFTER_US - 1000);
    source_target.port = TARGET_PORT;
    sent = {STAMP};
    scripted_pass echo = datagram(1000, echo_of(STAMP));
    echo.departures.assign(row.with_echo.begin(), row.with_echo.end());
    script.passes.push_back(echo);
    scripted_pass next = timeout_after(10);
    next.ready = 1;
    next.departures.assign(row.after_echo.begin(), row.after_echo.end());
    script.passes.push_back(next);
    ASSERT_EQ(collect(10), 1);
    EXPECT_EQ(slots[0].received_us, STAMP + ECHO_AFTER_US);
    EXPECT_EQ(slots[0].send_delay_us, row.send_delay_us);
    EXPECT_EQ(stamps.departures_used, row.send_delay_us != 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, CollectorDepartures,
    ::testing::Values(
        departure_case{"sound", {departed(300)}, {}, 300}, departure_case{"none_came", {}, {}, 0},
        departure_case{"only_after_the_echo_was_read", {}, {departed(300)}, 0},
        departure_case{"before_the_send_stamp", {departed(-50)}, {}, 0},
        departure_case{"after_now", {departed(ECHO_AFTER_US + 1000)}, {}, 0},
        departure_case{"a_later_sound_one_replaces", {departed(300), departed(450)}, {}, 450},
        departure_case{"unreadable_then_sound",
                       {scripted_departure{PLAT_DEPARTURE_UNREADABLE, {}, 0}, departed(300)},
                       {},
                       300},
        departure_case{"to_another_port",
                       {scripted_departure{PLAT_DEPARTURE_STAMPED, probe_bytes(STAMP + OFFSET),
                                           STAMP + 300, TARGET_PORT + 1}},
                       {},
                       0},
        departure_case{"to_another_address",
                       {scripted_departure{PLAT_DEPARTURE_STAMPED, probe_bytes(STAMP + OFFSET),
                                           STAMP + 300, TARGET_PORT, SOURCE_ADDRESS + 1}},
                       {},
                       0},
        departure_case{"of_a_stamp_never_sent",
                       {scripted_departure{PLAT_DEPARTURE_STAMPED, probe_bytes(STAMP + 1 + OFFSET),
                                           STAMP + 300}},
                       {},
                       0},
        departure_case{
            "without_the_magic",
            {scripted_departure{PLAT_DEPARTURE_STAMPED,
                                probe_bytes(STAMP + OFFSET, PROBE_MAGIC + 1), STAMP + 300}},
            {},
            0},
        departure_case{
            "short_payload",
            {scripted_departure{PLAT_DEPARTURE_STAMPED, {0x46, 0x18, 0, 0}, STAMP + 300}},
            {},
            0}),
    [](const ::testing::TestParamInfo<departure_case>& row) { return row.param.name; });

// Without departure stamps the collector reads no report at all, and every
// round trip starts at the library's send stamp.
TEST_F(CollectorTest, DeparturesUnaskedAreNeverRead) {
    script.fixed_answer = 1;
    source_target.port = TARGET_PORT;
    scripted_pass echo = datagram(1000, echo_of(STAMP));
    echo.departures.push_back(departed(300));
    script.passes.push_back(echo);
    ASSERT_EQ(collect(10), 1);
    EXPECT_EQ(script.departure_reads, 0);
    EXPECT_EQ(slots[0].send_delay_us, 0u);
    EXPECT_EQ(stamps.departures_used, 0);
}

// Two targets of one address on two ports, with their own offsets: a report
// goes to the probe of the target whose port and stamp it carries, and to
// no other; one that mixes the port of one with the stamp of the other goes
// to neither.
TEST_F(CollectorTest, DepartureOfASharedAddressGoesToItsTargetAlone) {
    probe_target second = {};
    second.status = PROBE_OK;
    second.address = SOURCE_ADDRESS;
    second.port = TARGET_PORT + 1;
    source_target.address = SOURCE_ADDRESS;
    source_target.port = TARGET_PORT;
    source_target.next = &second;
    start_at(STAMP + 5000);
    slots = new_capture_array(20);
    ASSERT_NE(slots, nullptr);
    table = new_address_table(&source_target, 1);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->addresses[0].target_count, 2);
    table_target* first = &table->targets[0];
    table_target* other = &table->targets[1];
    ASSERT_EQ(other->target, &second);
    first->stamp_offset = OFFSET;
    other->stamp_offset = OFFSET + 0x100u;
    ASSERT_TRUE(publish_stamp(first, STAMP));
    ASSERT_TRUE(publish_stamp(other, STAMP));
    ASSERT_TRUE(publish_stamp(other, STAMP + 1000));
    script.fixed_answer = 1;
    scripted_pass pass = timeout_after(100);
    pass.ready = 1;
    // The other's second probe, then the first's port with the other's stamp.
    pass.departures = {
        scripted_departure{PLAT_DEPARTURE_STAMPED, probe_bytes(STAMP + 1000 + OFFSET + 0x100u),
                           STAMP + 1200, TARGET_PORT + 1},
        scripted_departure{PLAT_DEPARTURE_STAMPED, probe_bytes(STAMP + OFFSET + 0x100u),
                           STAMP + 200, TARGET_PORT}};
    script.passes.push_back(pass);
    stamps.departures = true;
    ASSERT_EQ(collect_replies(senders, 77, slots, table, &stamps), 0);
    EXPECT_EQ(other->departure_delays[1].load(), 200u);
    EXPECT_EQ(other->departure_delays[0].load(), 0u);
    EXPECT_EQ(first->departure_delays[0].load(), 0u);
}

} // namespace
