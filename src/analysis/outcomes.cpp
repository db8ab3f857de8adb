#include "analysis/outcomes.h"

#include "analysis/statistics.h"
#include "engine/probe_datagram.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>

uint32_t* copy_send_order(const address_table* table) {
    size_t per_target = static_cast<size_t>(table->probes_per_target);
    size_t count = static_cast<size_t>(table->target_count) * per_target;
    auto* order = static_cast<uint32_t*>(g_platform.alloc(count * sizeof(uint32_t)));
    if (order == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < table->target_count; ++i) {
        const table_target* entry = &table->targets[i];
        uint32_t* copy = order + static_cast<size_t>(i) * per_target;
        for (int32_t j = 0; j < sent_count(entry); ++j) {
            copy[j] = sent_stamp(entry, j);
        }
    }
    return order;
}

void free_send_order(uint32_t* send_order) {
    g_platform.release(send_order);
}

namespace {

struct stamp_sequence {
    uint32_t stamp;
    uint32_t sequence;
};

bool stamp_before(const stamp_sequence& left, const stamp_sequence& right) {
    if (left.stamp != right.stamp) {
        return left.stamp < right.stamp;
    }
    return left.sequence < right.sequence;
}

// The working memory of one report, sized for the largest address.
struct outcome_buffers {
    int32_t* slot_order;      // credited slots grouped by address, arrival order within
    int32_t* address_start;   // address i: slot_order[address_start[i] .. address_start[i + 1])
    uint32_t* sent;           // one address's probes in send order
    stamp_sequence* by_stamp; // the same probes by stamp, to find a reply's probe
    int32_t* replies;         // per sequence: replies seen so far
    int32_t* first;           // per sequence: index of its first record
    probe_outcome* outcomes;
};

void free_buffers(outcome_buffers* buffers) {
    g_platform.release(buffers->slot_order);
    g_platform.release(buffers->address_start);
    g_platform.release(buffers->sent);
    g_platform.release(buffers->by_stamp);
    g_platform.release(buffers->replies);
    g_platform.release(buffers->first);
    g_platform.release(buffers->outcomes);
}

template <typename T> T* allocate(size_t count) {
    return static_cast<T*>(g_platform.alloc((count > 0 ? count : 1) * sizeof(T)));
}

// The credited probe echo a slot is, or null: the same test the statistics
// apply before counting a slot.
const table_address* credited_echo(const address_table* table, const capture_slot& slot) {
    const table_address* entry = crediting_address(table, slot);
    return entry != nullptr && is_probe_echo(slot) ? entry : nullptr;
}

// Groups the credited slots by address, keeping their order of arrival.
void group_slots(const capture_slot* slots, int32_t captured_count, const address_table* table,
                 outcome_buffers* buffers) {
    int32_t* start = buffers->address_start;
    std::fill(start, start + table->address_count + 1, 0);
    for (int32_t i = 0; i < captured_count; ++i) {
        const table_address* entry = credited_echo(table, slots[i]);
        if (entry != nullptr) {
            ++start[entry - table->addresses + 1];
        }
    }
    for (int32_t i = 0; i < table->address_count; ++i) {
        start[i + 1] += start[i];
    }
    // Fill from each group's start; `start` then holds each group's end,
    // which is the next group's start, so it is shifted back afterwards.
    for (int32_t i = 0; i < captured_count; ++i) {
        const table_address* entry = credited_echo(table, slots[i]);
        if (entry != nullptr) {
            buffers->slot_order[start[entry - table->addresses]++] = i;
        }
    }
    for (int32_t i = table->address_count; i > 0; --i) {
        start[i] = start[i - 1];
    }
    start[0] = 0;
}

int32_t probes_sent_to(const address_table* table, const table_address& entry) {
    int32_t probes = 0;
    for (int32_t k = 0; k < entry.target_count; ++k) {
        probes += sent_count(&table->targets[entry.first_target + k]);
    }
    return probes;
}

bool allocate_buffers(const capture_slot* slots, int32_t captured_count, const address_table* table,
                      outcome_buffers* buffers) {
    buffers->slot_order = allocate<int32_t>(static_cast<size_t>(captured_count));
    buffers->address_start = allocate<int32_t>(static_cast<size_t>(table->address_count) + 1);
    if (buffers->slot_order == nullptr || buffers->address_start == nullptr) {
        return false;
    }
    group_slots(slots, captured_count, table, buffers);
    size_t most_probes = 0;
    size_t most_records = 0;
    for (int32_t i = 0; i < table->address_count; ++i) {
        size_t probes = static_cast<size_t>(probes_sent_to(table, table->addresses[i]));
        size_t replies =
            static_cast<size_t>(buffers->address_start[i + 1] - buffers->address_start[i]);
        most_probes = std::max(most_probes, probes);
        most_records = std::max(most_records, probes + replies);
    }
    buffers->sent = allocate<uint32_t>(most_probes);
    buffers->by_stamp = allocate<stamp_sequence>(most_probes);
    buffers->replies = allocate<int32_t>(most_probes);
    buffers->first = allocate<int32_t>(most_probes);
    buffers->outcomes = allocate<probe_outcome>(most_records);
    return buffers->sent != nullptr && buffers->by_stamp != nullptr &&
           buffers->replies != nullptr && buffers->first != nullptr && buffers->outcomes != nullptr;
}

// The probes of the given table targets, in send order. Each target's stamps
// rise (mod 2^32) in the order sent; those of targets sharing an address are
// merged by their distance from the earliest first stamp.
int32_t gather_probes(const address_table* table, int32_t first_target, int32_t target_count,
                      const uint32_t* send_order, uint32_t* sent_out) {
    size_t per_target = static_cast<size_t>(table->probes_per_target);
    int32_t count = 0;
    bool have_origin = false;
    uint32_t origin = 0;
    for (int32_t k = first_target; k < first_target + target_count; ++k) {
        const uint32_t* stamps = send_order + static_cast<size_t>(k) * per_target;
        int32_t sent = sent_count(&table->targets[k]);
        if (sent > 0 && (!have_origin || static_cast<int32_t>(stamps[0] - origin) < 0)) {
            origin = stamps[0];
            have_origin = true;
        }
        std::copy(stamps, stamps + sent, sent_out + count);
        count += sent;
    }
    if (target_count > 1) {
        std::stable_sort(sent_out, sent_out + count, [origin](uint32_t left, uint32_t right) {
            return static_cast<uint32_t>(left - origin) < static_cast<uint32_t>(right - origin);
        });
    }
    return count;
}

// The sequence of the probe that `slot` echoes; -1 when none of these.
int32_t sequence_of(const capture_slot& slot, const stamp_sequence* by_stamp, int32_t probes) {
    stamp_sequence wanted{slot.sent_us, 0}; // the clock value, not the wire's
    const stamp_sequence* found =
        std::lower_bound(by_stamp, by_stamp + probes, wanted, stamp_before);
    if (found == by_stamp + probes || found->stamp != wanted.stamp) {
        return -1;
    }
    return static_cast<int32_t>(found->sequence);
}

// Lays out one address's outcomes: each probe's records at its place in
// sequence order, its replies as copies 0, 1 ... in the order they arrived.
uint32_t build_outcomes(const capture_slot* slots, const int32_t* group, int32_t group_size,
                        int32_t probes, outcome_buffers* buffers) {
    for (int32_t s = 0; s < probes; ++s) {
        buffers->by_stamp[s] = stamp_sequence{buffers->sent[s], static_cast<uint32_t>(s)};
        buffers->replies[s] = 0;
    }
    std::sort(buffers->by_stamp, buffers->by_stamp + probes, stamp_before);
    for (int32_t r = 0; r < group_size; ++r) {
        int32_t sequence = sequence_of(slots[group[r]], buffers->by_stamp, probes);
        if (sequence >= 0) {
            ++buffers->replies[sequence];
        }
    }
    int32_t records = 0;
    for (int32_t s = 0; s < probes; ++s) {
        buffers->first[s] = records;
        records += std::max(1, buffers->replies[s]);
        if (buffers->replies[s] == 0) {
            buffers->outcomes[buffers->first[s]] =
                probe_outcome{static_cast<uint32_t>(s), buffers->sent[s], 0, 0, -1};
        }
        buffers->replies[s] = 0;
    }
    uint32_t arrival = 0;
    for (int32_t r = 0; r < group_size; ++r) {
        const capture_slot& slot = slots[group[r]];
        int32_t sequence = sequence_of(slot, buffers->by_stamp, probes);
        if (sequence < 0) {
            continue;
        }
        int32_t copy = buffers->replies[sequence]++;
        buffers->outcomes[buffers->first[sequence] + copy] =
            probe_outcome{static_cast<uint32_t>(sequence), buffers->sent[sequence],
                          round_trip_us(slot), arrival++, copy};
    }
    return static_cast<uint32_t>(records);
}

void call_host(outcome_callback on_outcomes, void* context, const probe_target* target,
               const probe_outcome* outcomes, uint32_t count) {
    try {
        on_outcomes(context, target, count > 0 ? outcomes : nullptr, count);
    } catch (...) {
        // Nothing may unwind through the library's frames into the host's.
    }
}

} // namespace

void report_outcomes(const probe_target* targets, const capture_slot* slots, int32_t captured_count,
                     const address_table* table, const uint32_t* send_order,
                     outcome_callback on_outcomes, void* context) {
    outcome_buffers buffers = {};
    if (on_outcomes == nullptr || table == nullptr || send_order == nullptr ||
        !allocate_buffers(slots, captured_count, table, &buffers)) {
        free_buffers(&buffers);
        return;
    }
    for (const probe_target* target = targets; target != nullptr; target = target->next) {
        const table_target* probed = find_target(table, target);
        if (probed == nullptr) {
            continue;
        }
        const table_address* entry = address_of_target(table, target);
        uint32_t count = 0;
        if (entry->credited == nullptr) {
            // Nothing was credited at this address: the target's own probes, all lost.
            int32_t own = static_cast<int32_t>(probed - table->targets);
            int32_t probes = gather_probes(table, own, 1, send_order, buffers.sent);
            count = build_outcomes(slots, nullptr, 0, probes, &buffers);
        } else if (entry->credited->target == target) {
            int32_t probes = gather_probes(table, entry->first_target, entry->target_count,
                                           send_order, buffers.sent);
            int32_t index = static_cast<int32_t>(entry - table->addresses);
            int32_t begin = buffers.address_start[index];
            count = build_outcomes(slots, buffers.slot_order + begin,
                                   buffers.address_start[index + 1] - begin, probes, &buffers);
        }
        call_host(on_outcomes, context, target, buffers.outcomes, count);
    }
    free_buffers(&buffers);
}
