// The analysis on arbitrary capture arrays and target lists: matching,
// statistics and ranking never crash and always leave a sound result.
#include "analysis/ranking.h"
#include "analysis/statistics.h"
#include "fuzz_input.h"
#include "interface/probe_result.h"

#include <cmath>
#include <set>
#include <vector>

namespace {

// Targets and reply sources both draw from these six values, so a slot's source often matches a
// target and several targets often share one address.
const uint32_t ADDRESSES[] = {0x0200007Fu, 0x0300007Fu,       0x0400007Fu,
                              0x0500007Fu, PLAT_ADDRESS_NONE, 0};
const int32_t STATUSES[] = {
    PROBE_OK, PROBE_OK, PROBE_OK, PROBE_ERR_SEND, PROBE_ERR_UNRESOLVED, PROBE_ERR_DUPLICATE};

// The comparison with 0.0 is exact, so even a tiny leftover figure on a failed target fails the
// check.
bool all_zero(const target_result* node) {
    return node->replies == 0 && node->mean_ms == 0.0 && node->rms_ms == 0.0 &&
           node->stddev_ms == 0.0 && node->loss_percent == 0.0 && node->score == 0.0;
}

bool finite_figures(const target_result* node) {
    return std::isfinite(node->mean_ms) && std::isfinite(node->rms_ms) &&
           std::isfinite(node->stddev_ms) && std::isfinite(node->loss_percent) &&
           std::isfinite(node->score);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_input in = {data, size, 0};
    size_t target_count = take_u8(&in) % 24;
    int32_t rounds = 1 + take_u8(&in) % 20;
    // The vector gets its full size up front because the next pointers lead into it, and a later
    // reallocation would leave them dangling.
    std::vector<probe_target> targets(target_count);
    for (size_t i = 0; i < target_count; ++i) {
        // One byte sets both fields: 27 gives address index 27 % 6 = 3 and status index (27 >> 3)
        // % 6 = 3, PROBE_ERR_SEND.
        uint8_t pick = take_u8(&in);
        targets[i].id = static_cast<uint32_t>(i + 1);
        targets[i].address = ADDRESSES[pick % 6];
        targets[i].status = STATUSES[(pick >> 3) % 6];
        targets[i].next = i + 1 < target_count ? &targets[i + 1] : nullptr;
    }
    size_t slot_count = take_u8(&in) % 200;
    // The spare slot keeps the array non-empty, so data() points at real storage even when
    // slot_count is 0.
    std::vector<capture_slot> slots(slot_count + 1);
    std::vector<uint8_t> payloads((slot_count + 1) * PROBE_DATAGRAM_SIZE);
    std::vector<uint8_t> slot_shapes(slot_count);
    for (size_t i = 0; i < slot_count; ++i) {
        capture_slot& slot = slots[i];
        slot.payload = &payloads[i * PROBE_DATAGRAM_SIZE];
        uint8_t shape = take_u8(&in);
        slot_shapes[i] = shape;
        slot.valid = shape & 1 ? 1 : 0;
        slot.received_us = take_u32(&in);
        // With bit 1 set, the send time lies less than 100 ms before receipt, modulo 2^32:
        // received 5 minus 10 gives 4294967291. Otherwise the two times are unrelated.
        uint32_t sent = shape & 2 ? slot.received_us - take_u32(&in) % 100000 : take_u32(&in);
        uint32_t magic = shape & 4 ? take_u32(&in) : PROBE_MAGIC;
        // Both words are written lowest byte first, whatever the byte order of the machine running
        // the fuzzer.
        for (int b = 0; b < 4; ++b) {
            slot.payload[b] = static_cast<uint8_t>(magic >> (8 * b));
            slot.payload[4 + b] = static_cast<uint8_t>(sent >> (8 * b));
        }
        slot.sent_us = sent; // the collector's: the probe's clock value
        slot.source.address = ADDRESSES[(shape >> 3) % 6];
        slot.source.port = static_cast<uint16_t>(take_u32(&in));
    }

    // The stamps of the slots whose shape has the top bit were sent to the
    // slot's address; the others were never sent.
    address_table* table = new_address_table(target_count ? &targets[0] : nullptr, rounds);
    // When several targets share the address, the stamp goes to the first of them in the table.
    for (size_t i = 0; table != nullptr && i < slot_count; ++i) {
        table_address* entry = find_address(table, slots[i].source.address);
        if (entry == nullptr || (slot_shapes[i] & 0x80) == 0) {
            continue;
        }
        publish_stamp(&table->targets[entry->first_target], slots[i].sent_us);
    }
    probe_result* result = new_probe_result(target_count ? &targets[0] : nullptr, rounds);
    FUZZ_CHECK(result != nullptr);
    // The table must outlive this call, which reads it; the ranking afterwards needs only the
    // result.
    compute_statistics(result, slots.data(), static_cast<int32_t>(slot_count), table);
    free_address_table(table);
    rank_targets(result);

    // A node met twice fails the insert, so a cycle in the ranked list stops here instead of
    // looping forever.
    std::set<const target_result*> seen;
    bool failed_seen = false;
    // Starting at minus infinity lets the first finite score pass whatever its value.
    double previous_score = -INFINITY;
    size_t nodes = 0;
    for (const target_result* node = result->results; node != nullptr; node = node->next) {
        ++nodes;
        FUZZ_CHECK(seen.insert(node).second);
        FUZZ_CHECK(node->target >= &targets[0] && node->target < &targets[0] + target_count);
        if (node->target->status == PROBE_OK) {
            FUZZ_CHECK(!failed_seen);
            FUZZ_CHECK(node->replies >= 1);
            FUZZ_CHECK(finite_figures(node));
            FUZZ_CHECK(node->stddev_ms >= 0.0);
            FUZZ_CHECK(node->score >= previous_score);
            previous_score = node->score;
        } else {
            failed_seen = true;
            FUZZ_CHECK(node->target->status == PROBE_ERR_NO_REPLY);
            FUZZ_CHECK(all_zero(node));
        }
    }
    // As the nodes are distinct, this count shows that ranking neither lost nor added one.
    FUZZ_CHECK(nodes == target_count);
    // The run figures must be finite even when no target answered and there is nothing to average.
    FUZZ_CHECK(std::isfinite(result->mean_ms) && std::isfinite(result->rms_ms) &&
               std::isfinite(result->stddev_ms) && std::isfinite(result->score));
    // The nodes are released by hand because sorvanefree() would also free the target records,
    // which belong to the vector here.
    for (target_result* node = result->results; node != nullptr;) {
        target_result* next = node->next;
        g_platform.release(node);
        node = next;
    }
    g_platform.release(result);
    return 0;
}
