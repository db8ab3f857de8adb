// The microsecond clock over a scripted counter, the probe datagram and the
// capture array.
#include "engine/capture_array.h"
#include "engine/clock.h"
#include "engine/probe_datagram.h"
#include "unit_heap.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Answers for the two platform counter functions. At the default 10 MHz one microsecond is 10
// ticks.
struct counter_script {
    int64_t frequency = 10000000;
    int64_t ticks = 0;
    std::vector<char> reads; // 'f' and 't' in call order
};

// Global because the counter functions are plain pointers without context; SetUp replaces it with
// a fresh value so that readings from an earlier test are gone.
counter_script g_counter;

int64_t scripted_frequency() {
    g_counter.reads.push_back('f');
    return g_counter.frequency;
}

int64_t scripted_ticks() {
    g_counter.reads.push_back('t');
    return g_counter.ticks;
}

// Runs the clock on scripted values. The datagram tests derive from this fixture too, because
// filling a probe reads the clock.
class ProbeClock : public ::testing::Test {
  protected:
    void SetUp() override {
        g_counter = counter_script{};
        g_platform.counter_frequency = scripted_frequency;
        g_platform.counter_ticks = scripted_ticks;
    }

    // Sets both counter values and takes one clock reading, which adds two entries to the read
    // log.
    uint32_t at(int64_t frequency, int64_t ticks) {
        g_counter.frequency = frequency;
        g_counter.ticks = ticks;
        return clock_micros();
    }

    platform_guard guard;
};

struct clock_case {
    const char* name;
    int64_t frequency;
    int64_t ticks;
    uint32_t micros;
};

class ProbeClockValue : public ProbeClock, public ::testing::WithParamInterface<clock_case> {};

// The expected value is ticks x 10^6 / frequency, cut to whole microseconds and then to 32 bits.
// At 10 MHz, 12345678 ticks are 1234567.8 us and give 1234567; at 1 MHz, 2^32 + 17 ticks give 17.
TEST_P(ProbeClockValue, WholeMicrosecondsModulo32Bits) {
    const clock_case& c = GetParam();
    EXPECT_EQ(at(c.frequency, c.ticks), c.micros);
}

// Above 2^63 / 10^6 ticks (about 9.22e12) ticks x 10^6 leaves the 64-bit
// range; the ticks are half a microsecond past a whole one, so truncation is
// not at the mercy of the last bit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeClockValue,
    ::testing::Values(clock_case{"Origin", 10000000, 0, 0},
                      clock_case{"TenMegahertzTruncates", 10000000, 12345678, 1234567},
                      clock_case{"OneGigahertzTruncates", 1000000000, 1500000999, 1500000},
                      clock_case{"JustBelowWrap", 1000000, 4294967295LL, 4294967295u},
                      clock_case{"Wraps", 1000000, 4294967296LL + 17, 17},
                      clock_case{"TenMegahertzHugeTicks", 10000000, 100000000000005LL,
                                 static_cast<uint32_t>(10000000000000ULL)},
                      clock_case{"OneGigahertzHugeTicks", 1000000000, 9300000000000500LL,
                                 static_cast<uint32_t>(9300000000000ULL)}),
    case_name());

// Both values are read again for each call, frequency first. After the switch to 1 GHz, 3000000000
// ticks are three seconds, hence 3000000 us; a remembered 10 MHz would give 300000000.
TEST_F(ProbeClock, ReadsFrequencyThenTicksOnEveryCall) {
    at(10000000, 50);
    at(10000000, 60);
    EXPECT_EQ(g_counter.reads, (std::vector<char>{'f', 't', 'f', 't'}));
    // Nothing is cached: a new frequency takes effect at once.
    EXPECT_EQ(at(1000000000, 3000000000LL), 3000000u);
}

TEST_F(ProbeClock, ContinuousBeyondTheProductRange) {
    for (int64_t frequency : {int64_t{10000000}, int64_t{1000000000}}) {
        // Ticks in one microsecond: 10 at 10 MHz and 1000 at 1 GHz. Both frequencies divide
        // evenly, so the test can build tick counts from whole microseconds.
        const int64_t per_us = frequency / 1000000;
        // First whole microsecond above 2^63 / 10^6 ticks, plus half a microsecond.
        const int64_t start_us = 9223372036854775807LL / 1000000 / per_us + 1;
        int64_t now_us = start_us;
        uint32_t previous = at(frequency, now_us * per_us + per_us / 2);
        EXPECT_EQ(previous, static_cast<uint32_t>(now_us)) << frequency;
        // The steps add up from one reading to the next. The largest is one hour, 3600000000 us,
        // which is still below 2^32 and therefore survives a 32-bit difference whole.
        for (int64_t step_us :
             {int64_t{1}, int64_t{7}, int64_t{1000}, int64_t{999999}, int64_t{3600000000LL}}) {
            now_us += step_us;
            const uint32_t now = at(frequency, now_us * per_us + per_us / 2);
            // Unsigned subtraction works modulo 2^32, so the elapsed time is right even when the
            // clock wrapped between the two readings.
            EXPECT_EQ(static_cast<uint32_t>(now - previous), static_cast<uint32_t>(step_us))
                << frequency << " after " << step_us;
            previous = now;
        }
    }
}

TEST_F(ProbeClock, DifferenceAcrossWrap) {
    // 296 below 2^32 and 500 us later.
    const int64_t before_us = 4294967296LL - 296;
    // Ten ticks make one microsecond; the extra 5 put the reading half a microsecond past a whole
    // one, away from the rounding edge.
    const uint32_t before = at(10000000, before_us * 10 + 5);
    const uint32_t after = at(10000000, (before_us + 500) * 10 + 5);
    // The first reading is 296 us short of the wrap, so 500 us later the clock stands at 500 - 296
    // = 204. The unsigned difference still gives 500.
    EXPECT_EQ(before, 4294967000u);
    EXPECT_EQ(after, 204u);
    EXPECT_EQ(static_cast<uint32_t>(after - before), 500u);
}

class FillProbe : public ProbeClock, public ::testing::WithParamInterface<uint32_t> {};

// The wire carries the clock value plus the target's offset, modulo 2^32;
// the sender keeps the clock value itself.
TEST_P(FillProbe, MagicThenOffsetStampLittleEndian) {
    const uint32_t stamp = GetParam();
    // This offset is 255 short of 2^32, so adding it acts like subtracting 255: stamp 0x12345678
    // goes out as 0x12345579, while stamp 0 goes out as 0xFFFFFF01.
    const uint32_t offset = 0xFFFFFF01u;
    const uint32_t wire = static_cast<uint32_t>(stamp + offset);
    // At 1 MHz one tick is one microsecond, so the tick count is the clock value itself.
    g_counter.frequency = 1000000;
    g_counter.ticks = stamp;
    // The ninth byte lies past the datagram. It must still be 0xEE afterwards, which shows that
    // filling stops after 8 bytes.
    uint8_t buffer[9];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(fill_probe(buffer, offset), stamp);
    const uint8_t expected[9] = {0x46,
                                 0x18,
                                 0x00,
                                 0x00,
                                 static_cast<uint8_t>(wire),
                                 static_cast<uint8_t>(wire >> 8),
                                 static_cast<uint8_t>(wire >> 16),
                                 static_cast<uint8_t>(wire >> 24),
                                 0xEE};
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof expected), 0);
    EXPECT_EQ(g_counter.reads.size(), 2u); // one clock reading

    probe_datagram datagram = read_probe(buffer);
    EXPECT_EQ(datagram.magic, PROBE_MAGIC);
    EXPECT_EQ(datagram.sent_us, wire);
}

// Zero, a mixed pattern, a value with the top bit set and the 32-bit maximum, so that sign
// extension or a lost high byte would show in the wire bytes.
INSTANTIATE_TEST_SUITE_P(Stamps, FillProbe,
                         ::testing::Values(0u, 0x12345678u, 0x80000001u, 0xFFFFFFFFu));

// All eight bytes differ, so a swapped byte or a field read from the wrong place changes a result.
// The first byte is the lowest: 01 02 03 04 reads as 0x04030201.
TEST(ReadProbe, BytesAreLittleEndian) {
    const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0xF0, 0xDE, 0xBC, 0x9A};
    probe_datagram datagram = read_probe(bytes);
    EXPECT_EQ(datagram.magic, 0x04030201u);
    EXPECT_EQ(datagram.sent_us, 0x9ABCDEF0u);
}

// Runs on a counting heap. Each test has to end with no live block and no release of a pointer the
// heap did not hand out.
class CaptureArray : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(heap.foreign_releases(), 0);
        EXPECT_EQ(heap.live(), 0u);
    }
    counting_heap heap; // fills fresh blocks with a pattern
};

TEST_F(CaptureArray, ZeroFilledSlotsEachWithItsOwnPayload) {
    capture_slot* slots = new_capture_array(10);
    ASSERT_NE(slots, nullptr);
    EXPECT_EQ(heap.allocations(), 2);
    EXPECT_EQ(heap.allocation_sizes(),
              (std::vector<size_t>{10 * sizeof(capture_slot), 10 * PROBE_DATAGRAM_SIZE}));
    EXPECT_TRUE(heap.is_live(slots));
    EXPECT_TRUE(heap.is_live(slots[0].payload));

    const uint8_t zeros[16] = {};
    for (int i = 0; i < 10; ++i) {
        const capture_slot& slot = slots[i];
        EXPECT_EQ(slot.valid, 0) << i;
        EXPECT_EQ(slot.received_us, 0u) << i;
        EXPECT_EQ(slot.source.family, 0) << i;
        EXPECT_EQ(slot.source.port, 0) << i;
        EXPECT_EQ(slot.source.address, 0u) << i;
        EXPECT_EQ(std::memcmp(slot.source.address6, zeros, 16), 0) << i;
        EXPECT_EQ(slot.source.scope_id, 0u) << i;
        EXPECT_EQ(slot.payload, slots[0].payload + 8 * i) << i;
        EXPECT_EQ(std::memcmp(slot.payload, zeros, 8), 0) << i;
    }
    EXPECT_EQ(slots[9].payload - slots[0].payload, 72);
    free_capture_array(slots);
}

TEST_F(CaptureArray, FreeReleasesPayloadBlockThenSlots) {
    capture_slot* slots = new_capture_array(12);
    ASSERT_NE(slots, nullptr);
    // Read before the release, because the slot that holds this address is gone afterwards.
    uint8_t* block = slots[0].payload;
    free_capture_array(slots);
    // The payload block has to go first: its address is stored in slot 0, and releasing the slots
    // first would mean reading it from freed memory.
    EXPECT_EQ(heap.released(), (std::vector<const void*>{block, slots}));
}

class CaptureArrayAllocationFailure : public CaptureArray,
                                      public ::testing::WithParamInterface<int> {};

// With 1 the slot array fails and nothing has been obtained yet. With 2 the slots already exist
// and must be given back; the live-block check in TearDown catches a leak.
TEST_P(CaptureArrayAllocationFailure, LeavesNothingAllocated) {
    heap.fail_allocation(GetParam());
    EXPECT_EQ(new_capture_array(10), nullptr);
    EXPECT_EQ(heap.failed_allocations(), 1);
}

INSTANTIATE_TEST_SUITE_P(Blocks, CaptureArrayAllocationFailure, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::string(p.param == 1 ? "Slots" : "PayloadBlock");
                         });

TEST_F(CaptureArray, SizeBeyondAddressSpaceIsRefusedWithoutAllocating) {
    if (sizeof(void*) != 4) {
        GTEST_SKIP() << "the slot array of INT32_MAX slots fits a 64-bit size";
    }
    // On 32 bits the byte count of this many slots does not fit size_t. It must be refused before
    // the multiplication can wrap round to a small block that the slots would overrun.
    EXPECT_EQ(new_capture_array(INT32_MAX), nullptr);
    EXPECT_TRUE(heap.allocation_sizes().empty());
}

} // namespace
