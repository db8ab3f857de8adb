#include "engine/address_table.h"

#include "engine/clock.h"
#include "engine/probe_datagram.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

static bool is_link_local(const uint8_t* address6) {
    return address6[0] == 0xFE && (address6[1] & 0xC0) == 0x80;
}

plat_address address_key(const plat_address& address) {
    plat_address key = {};
    key.family = address.family;
    if (address.family == PLAT_AF_INET6) {
        std::memcpy(key.address6, address.address6, sizeof key.address6);
        key.scope_id = is_link_local(address.address6) ? address.scope_id : 0;
    } else {
        key.address = address.address;
    }
    return key;
}

// Keys of one family: IPv4 by the address's value, as the table always
// ordered it; IPv6 by its bytes, then the zone.
static bool key_less(const plat_address& left, const plat_address& right) {
    if (left.family != PLAT_AF_INET6) {
        return left.address < right.address;
    }
    int order = std::memcmp(left.address6, right.address6, sizeof left.address6);
    return order != 0 ? order < 0 : left.scope_id < right.scope_id;
}

static bool same_key(const plat_address& left, const plat_address& right) {
    return !key_less(left, right) && !key_less(right, left);
}

static bool before(const table_target& left, const table_target& right) {
    plat_address left_key = address_key(left.destination);
    plat_address right_key = address_key(right.destination);
    if (!same_key(left_key, right_key)) {
        return key_less(left_key, right_key);
    }
    return left.list_position < right.list_position;
}

// The destination of a target with no destination given: its IPv4 address
// and port.
static plat_address ipv4_destination(const probe_target* target) {
    plat_address destination = {};
    destination.family = PLAT_AF_INET;
    destination.port = plat_htons(target->port);
    destination.address = target->address;
    return destination;
}

// One block holds the header, the addresses, the targets, their two
// published counts, every stamp, the epoch starts, the departure delays and
// the slot counts; the parts are laid out in that order,
// each aligned for its type.
struct table_layout {
    size_t addresses;
    size_t targets;
    size_t by_record;
    size_t counters;
    size_t stamps;
    size_t epoch_starts;
    size_t departure_delays;
    size_t slots_taken;
    size_t total;
};

static uint64_t aligned(uint64_t offset, uint64_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

static bool lay_out(int64_t usable, int64_t stamps, table_layout* layout) {
    uint64_t offset = sizeof(address_table);
    offset = aligned(offset, alignof(table_address));
    layout->addresses = static_cast<size_t>(offset);
    offset += static_cast<uint64_t>(usable) * sizeof(table_address);
    offset = aligned(offset, alignof(table_target));
    layout->targets = static_cast<size_t>(offset);
    offset += static_cast<uint64_t>(usable) * sizeof(table_target);
    offset = aligned(offset, alignof(int32_t));
    layout->by_record = static_cast<size_t>(offset);
    offset += static_cast<uint64_t>(usable) * sizeof(int32_t);
    offset = aligned(offset, alignof(std::atomic<int32_t>));
    layout->counters = static_cast<size_t>(offset);
    offset += static_cast<uint64_t>(usable) * 2 * sizeof(std::atomic<int32_t>);
    offset = aligned(offset, alignof(std::atomic<uint32_t>));
    layout->stamps = static_cast<size_t>(offset);
    offset += static_cast<uint64_t>(stamps) * sizeof(std::atomic<uint32_t>);
    offset = aligned(offset, alignof(int32_t));
    layout->epoch_starts = static_cast<size_t>(offset);
    offset += static_cast<uint64_t>(stamps) * sizeof(int32_t);
    offset = aligned(offset, alignof(std::atomic<uint32_t>));
    layout->departure_delays = static_cast<size_t>(offset);
    offset += static_cast<uint64_t>(stamps) * sizeof(std::atomic<uint32_t>);
    layout->slots_taken = static_cast<size_t>(offset);
    offset += static_cast<uint64_t>(stamps);
    if (offset > SIZE_MAX) {
        return false;
    }
    layout->total = static_cast<size_t>(offset);
    return true;
}

// A secret per target and run. Should the system's random source fail, the
// counter's ticks, mixed, stand in: no off-path attacker reads them either,
// though they are easier to narrow down than random bits.
static uint32_t draw_stamp_offset(int32_t index) {
    uint32_t offset = 0;
    if (g_platform.random_fill(&offset, sizeof(offset))) {
        return offset;
    }
    uint64_t mixed = static_cast<uint64_t>(g_platform.counter_ticks()) +
                     0x9E3779B97F4A7C15ull * static_cast<uint64_t>(index + 1);
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(mixed ^ (mixed >> 31));
}

// The targets' indexes in the order of their records' places in memory,
// for find_target.
static void index_by_record(address_table* table) {
    for (int32_t i = 0; i < table->target_count; ++i) {
        table->by_record[i] = i;
    }
    const table_target* targets = table->targets;
    std::sort(table->by_record, table->by_record + table->target_count,
              [targets](int32_t left, int32_t right) {
                  return std::less<const probe_target*>()(targets[left].target,
                                                          targets[right].target);
              });
}

// Puts targets[i], sorted after every target before it, under its address:
// a new entry, or the last one when it has the same key.
static void add_to_address(address_table* table, int32_t i) {
    table_target& entry = table->targets[i];
    plat_address key = address_key(entry.destination);
    table_address* last =
        table->address_count > 0 ? &table->addresses[table->address_count - 1] : nullptr;
    if (last == nullptr || !same_key(last->address, key)) {
        table->addresses[table->address_count++] = table_address{key, i, 0, nullptr};
        last = &table->addresses[table->address_count - 1];
    }
    entry.address_index = table->address_count - 1;
    ++last->target_count;
}

address_table* new_address_table(probe_target* targets, int32_t rounds,
                                 const plat_address* destinations) {
    int64_t usable = 0;
    for (const probe_target* target = targets; target != nullptr; target = target->next) {
        if (target->status == PROBE_OK) {
            ++usable;
        }
    }
    int64_t probes = static_cast<int64_t>(rounds) * PROBES_PER_ROUND;
    if (usable == 0 || rounds < 1 || probes * usable * SLOTS_PER_STAMP > INT32_MAX) {
        return nullptr;
    }
    table_layout layout;
    if (!lay_out(usable, probes * usable, &layout)) {
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(g_platform.alloc(layout.total));
    if (block == nullptr) {
        return nullptr;
    }
    // Only the small parts: a stamp, its epoch start, its departure delay and
    // its slot count are set up by the sender when it first publishes that
    // index, so a run touches no more of the per-probe arrays than it sends.
    std::memset(block, 0, layout.stamps);
    auto* table = reinterpret_cast<address_table*>(block);
    table->addresses = reinterpret_cast<table_address*>(block + layout.addresses);
    table->targets = reinterpret_cast<table_target*>(block + layout.targets);
    table->target_count = static_cast<int32_t>(usable);
    table->probes_per_target = static_cast<int32_t>(probes);
    table->capacity = static_cast<int32_t>(probes * usable * SLOTS_PER_STAMP);
    auto* stamps = reinterpret_cast<std::atomic<uint32_t>*>(block + layout.stamps);
    auto* counters = reinterpret_cast<std::atomic<int32_t>*>(block + layout.counters);
    for (int64_t i = 0; i < 2 * usable; ++i) {
        new (&counters[i]) std::atomic<int32_t>(0);
    }
    auto* epoch_starts = reinterpret_cast<int32_t*>(block + layout.epoch_starts);
    uint8_t* slots_taken = block + layout.slots_taken;
    auto* departure_delays =
        reinterpret_cast<std::atomic<uint32_t>*>(block + layout.departure_delays);

    int32_t count = 0;
    int32_t position = 0;
    for (probe_target* target = targets; target != nullptr; target = target->next, ++position) {
        if (target->status == PROBE_OK) {
            table_target entry = {};
            entry.target = target;
            entry.destination =
                destinations != nullptr ? destinations[position] : ipv4_destination(target);
            entry.list_position = position;
            table->targets[count++] = entry;
        }
    }
    std::sort(table->targets, table->targets + count, before);
    table->family = table->targets[0].destination.family;
    table->by_record = reinterpret_cast<int32_t*>(block + layout.by_record);
    index_by_record(table);

    table->address_count = 0;
    for (int32_t i = 0; i < count; ++i) {
        table_target& entry = table->targets[i];
        size_t first = static_cast<size_t>(i) * static_cast<size_t>(probes);
        entry.stamps = stamps + first;
        entry.epoch_starts = epoch_starts + first;
        entry.slots_taken = slots_taken + first;
        entry.departure_delays = departure_delays + first;
        entry.published = &counters[2 * static_cast<size_t>(i)];
        entry.epochs = &counters[2 * static_cast<size_t>(i) + 1];
        entry.stamp_offset = draw_stamp_offset(i);
        entry.room = static_cast<int32_t>(probes);
        add_to_address(table, i);
    }
    return table;
}

void free_address_table(address_table* table) {
    g_platform.release(table);
}

table_address* find_address(const address_table* table, const plat_address& address) {
    plat_address in_family = address;
    in_family.family = table->family;
    plat_address key = address_key(in_family);
    table_address* end = table->addresses + table->address_count;
    table_address* found = std::lower_bound(
        table->addresses, end, key, [](const table_address& entry, const plat_address& wanted) {
            return key_less(entry.address, wanted);
        });
    return found != end && same_key(found->address, key) ? found : nullptr;
}

table_address* find_address(const address_table* table, uint32_t address) {
    plat_address ipv4 = {};
    ipv4.family = PLAT_AF_INET;
    ipv4.address = address;
    return find_address(table, ipv4);
}

table_target* find_target(const address_table* table, const probe_target* target) {
    const int32_t* end = table->by_record + table->target_count;
    table_target* targets = table->targets;
    const int32_t* found =
        std::lower_bound(static_cast<const int32_t*>(table->by_record), end, target,
                         [targets](int32_t entry, const probe_target* wanted) {
                             return std::less<const probe_target*>()(targets[entry].target, wanted);
                         });
    return found != end && targets[*found].target == target ? &targets[*found] : nullptr;
}

table_address* address_of_target(const address_table* table, const probe_target* target) {
    const table_target* entry = find_target(table, target);
    return entry != nullptr ? &table->addresses[entry->address_index] : nullptr;
}

bool publish_stamp(table_target* entry, uint32_t stamp) {
    int32_t index = entry->published->load(std::memory_order_relaxed);
    if (index >= entry->room) {
        return false;
    }
    uint64_t elapsed = 0;
    if (index > 0) {
        uint32_t newest = entry->stamps[index - 1].load(std::memory_order_relaxed);
        elapsed = entry->newest_elapsed + static_cast<uint32_t>(stamp - newest);
    }
    // A stamp taken back leaves its epoch start in place: the stamp that
    // replaces it is no earlier, so that epoch at most stays empty.
    int32_t epochs = entry->epochs->load(std::memory_order_relaxed);
    if (static_cast<int64_t>(elapsed >> 32) > epochs) {
        entry->epoch_starts[epochs] = index;
        entry->epochs->store(epochs + 1, std::memory_order_release);
    }
    entry->previous_elapsed = entry->newest_elapsed;
    entry->newest_elapsed = elapsed;
    if (index == entry->set_up) {
        // First use of this index; the collector reads it only once the
        // count below has been released. A stamp taken back keeps its slot
        // count (only an echo of a stamp never sent could have raised it).
        new (&entry->stamps[index]) std::atomic<uint32_t>(stamp);
        new (&entry->departure_delays[index]) std::atomic<uint32_t>(0);
        entry->slots_taken[index] = 0;
        ++entry->set_up;
    } else {
        entry->stamps[index].store(stamp, std::memory_order_relaxed);
        entry->departure_delays[index].store(0, std::memory_order_relaxed);
    }
    entry->published->store(index + 1, std::memory_order_release);
    return true;
}

void withdraw_stamp(table_target* entry) {
    int32_t index = entry->published->load(std::memory_order_relaxed);
    if (index > 0) {
        entry->newest_elapsed = entry->previous_elapsed;
        entry->published->store(index - 1, std::memory_order_release);
    }
}

int32_t sent_count(const table_target* entry) {
    return entry->published->load(std::memory_order_acquire);
}

uint32_t sent_stamp(const table_target* entry, int32_t index) {
    return entry->stamps[index].load(std::memory_order_relaxed);
}

// The first index in [first, last) whose stamp, taken relative to `base`,
// is not below `key`: the stamps of one epoch ascend relative to the first.
static int32_t lower_bound_in_epoch(const table_target* entry, int32_t first, int32_t last,
                                    uint32_t base, uint32_t key) {
    while (first < last) {
        int32_t middle = first + (last - first) / 2;
        if (static_cast<uint32_t>(sent_stamp(entry, middle) - base) < key) {
            first = middle + 1;
        } else {
            last = middle;
        }
    }
    return first;
}

int32_t find_sent_stamp(const table_target* entry, uint32_t stamp) {
    int32_t count = sent_count(entry);
    if (count == 0) {
        return -1;
    }
    int32_t epochs = entry->epochs->load(std::memory_order_acquire);
    uint32_t base = sent_stamp(entry, 0);
    uint32_t key = static_cast<uint32_t>(stamp - base);
    int32_t last = count;
    for (int32_t epoch = epochs; epoch >= 0; --epoch) {
        int32_t first = epoch == 0 ? 0 : std::min(entry->epoch_starts[epoch - 1], count);
        int32_t found = lower_bound_in_epoch(entry, first, last, base, key);
        if (found < last && sent_stamp(entry, found) == stamp) {
            return found;
        }
        last = first;
    }
    return -1;
}

uint32_t stamp_on_wire(const table_target* entry, uint32_t stamp) {
    return static_cast<uint32_t>(stamp + entry->stamp_offset);
}

uint32_t stamp_from_wire(const table_target* entry, uint32_t wire) {
    return static_cast<uint32_t>(wire - entry->stamp_offset);
}
