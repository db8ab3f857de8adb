// Builders for the records the analysis works on, held in test-owned memory.
#ifndef SORVANE_TESTS_UNIT_RECORDS_FIXTURE_H
#define SORVANE_TESTS_UNIT_RECORDS_FIXTURE_H

#include "analysis/statistics.h"
#include "engine/address_table.h"
#include "engine/capture_array.h"
#include "engine/probe_datagram.h"
#include "sorvane.h"

#include <algorithm>
#include <utility>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

// 127.0.0.<last> in network order.
inline uint32_t loopback(uint8_t last) {
    return plat_htonl(0x7F000000u | last);
}

// A run as new_probe_result leaves it: one zeroed node per target, the nodes
// linked in the reverse of the host's order. Statuses and addresses are set
// as target preparation would have left them.
struct test_run {
    explicit test_run(size_t count, int32_t rounds = 1) : targets(count), nodes(count) {
        for (size_t i = 0; i < count; ++i) {
            targets[i] = probe_target{};
            targets[i].id = static_cast<uint32_t>(i + 1);
            targets[i].address = loopback(static_cast<uint8_t>(i + 2));
            targets[i].port = 7;
            targets[i].next = i + 1 < count ? &targets[i + 1] : nullptr;
            nodes[i] = target_result{};
            nodes[i].target = &targets[i];
            nodes[i].next = i > 0 ? &nodes[i - 1] : nullptr;
        }
        result = probe_result{};
        result.targets = count > 0 ? &targets[0] : nullptr;
        result.expected_replies = rounds * PROBES_PER_ROUND;
        result.results = count > 0 ? &nodes[count - 1] : nullptr;
    }
    test_run(const test_run&) = delete;
    test_run& operator=(const test_run&) = delete;

    // The node of the i-th target in the host's order.
    target_result& node(size_t host_index) {
        return nodes[host_index];
    }

    // The host indexes of the nodes in list order.
    std::vector<size_t> order() const {
        std::vector<size_t> indexes;
        for (const target_result* n = result.results; n != nullptr; n = n->next) {
            indexes.push_back(static_cast<size_t>(n - nodes.data()));
        }
        return indexes;
    }

    std::vector<probe_target> targets;
    std::vector<target_result> nodes;
    probe_result result;
};

// Captured datagrams in arrival order, each slot with its own 8 bytes.
struct test_captures {
    capture_slot& add(uint32_t source, uint32_t sent_us, uint32_t received_us,
                      uint32_t magic = PROBE_MAGIC, int32_t valid = 1) {
        payloads.emplace_back();
        uint8_t* bytes = payloads.back().data();
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<uint8_t>(magic >> (8 * i));
            bytes[4 + i] = static_cast<uint8_t>(sent_us >> (8 * i));
        }
        capture_slot slot{};
        slot.valid = valid;
        slot.sent_us = sent_us; // as the collector finds it, the offset removed
        slot.received_us = received_us;
        slot.payload = bytes;
        slot.source.family = PLAT_AF_INET;
        slot.source.port = plat_htons(7);
        slot.source.address = source;
        slots.push_back(slot);
        return slots.back();
    }

    // A reply whose round trip took `rtt_us`.
    capture_slot& reply(uint32_t source, uint32_t rtt_us) {
        return add(source, 1000, 1000 + rtt_us);
    }

    const capture_slot* data() const {
        return slots.data();
    }
    int32_t count() const {
        return static_cast<int32_t>(slots.size());
    }

    std::deque<std::array<uint8_t, 8>> payloads; // stable addresses
    std::vector<capture_slot> slots;
};

// A stamp sent to an address (network order).
struct sent_probe {
    uint32_t address;
    uint32_t stamp;
};

// compute_statistics with the run's address table, built from the usable
// targets as the run driver builds it, in which exactly the `sent` stamps
// were sent.
inline void analyse_with_sent(probe_result* result, const capture_slot* slots, int32_t count,
                              const std::vector<sent_probe>& sent) {
    int32_t room = std::max<int32_t>(1, static_cast<int32_t>(sent.size()));
    address_table* table = new_address_table(result->targets, room);
    for (const sent_probe& probe : sent) {
        table_address* entry = table ? find_address(table, probe.address) : nullptr;
        if (entry != nullptr) {
            publish_stamp(&table->targets[entry->first_target], probe.stamp);
        }
    }
    compute_statistics(result, slots, count, table);
    free_address_table(table);
}

// The analysis of an honest run: every stamp the first `count` slots echo
// was sent to the slot's source address.
inline void analyse_honest(probe_result* result, const capture_slot* slots, int32_t count) {
    std::vector<sent_probe> sent;
    for (int32_t i = 0; i < count; ++i) {
        sent.push_back({slots[i].source.address, read_probe(slots[i].payload).sent_us});
    }
    analyse_with_sent(result, slots, count, sent);
}

#endif
