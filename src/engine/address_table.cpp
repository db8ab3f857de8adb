#include "engine/address_table.h"

#include "engine/probe_datagram.h"
#include "platform/platform.h"

#include <algorithm>

static const int64_t SLOTS_PER_PROBE = 2;

static bool before(const table_target& left, const table_target& right) {
    if (left.target->address != right.target->address) {
        return left.target->address < right.target->address;
    }
    return left.list_position < right.list_position;
}

// One block holds the header, the addresses, the targets and every stamp;
// the parts are laid out in that order, each aligned for its type.
struct table_layout {
    size_t addresses;
    size_t targets;
    size_t stamps;
    size_t total;
};

static bool lay_out(int64_t usable, int64_t stamps, table_layout* layout) {
    uint64_t offset = sizeof(address_table);
    layout->addresses = static_cast<size_t>(offset);
    offset += static_cast<uint64_t>(usable) * sizeof(table_address);
    offset = (offset + alignof(table_target) - 1) / alignof(table_target) * alignof(table_target);
    layout->targets = static_cast<size_t>(offset);
    offset += static_cast<uint64_t>(usable) * sizeof(table_target);
    layout->stamps = static_cast<size_t>(offset);
    offset += static_cast<uint64_t>(stamps) * sizeof(uint32_t);
    if (offset > SIZE_MAX) {
        return false;
    }
    layout->total = static_cast<size_t>(offset);
    return true;
}

address_table* new_address_table(probe_target* targets, int32_t rounds) {
    int64_t usable = 0;
    for (const probe_target* target = targets; target != nullptr; target = target->next) {
        if (target->status == PROBE_OK) {
            ++usable;
        }
    }
    int64_t probes = static_cast<int64_t>(rounds) * PROBES_PER_ROUND;
    if (usable == 0 || rounds < 1 || probes * usable * SLOTS_PER_PROBE > INT32_MAX) {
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
    auto* table = reinterpret_cast<address_table*>(block);
    table->addresses = reinterpret_cast<table_address*>(block + layout.addresses);
    table->targets = reinterpret_cast<table_target*>(block + layout.targets);
    table->target_count = static_cast<int32_t>(usable);
    table->probes_per_target = static_cast<int32_t>(probes);
    table->capacity = static_cast<int32_t>(probes * usable * SLOTS_PER_PROBE);
    auto* stamps = reinterpret_cast<uint32_t*>(block + layout.stamps);

    int32_t count = 0;
    int32_t position = 0;
    for (probe_target* target = targets; target != nullptr; target = target->next, ++position) {
        if (target->status == PROBE_OK) {
            table->targets[count++] = table_target{target, position, 0, nullptr};
        }
    }
    std::sort(table->targets, table->targets + count, before);

    table->address_count = 0;
    for (int32_t i = 0; i < count; ++i) {
        table->targets[i].sent_stamps =
            stamps + static_cast<size_t>(i) * static_cast<size_t>(probes);
        uint32_t address = table->targets[i].target->address;
        table_address* last =
            table->address_count > 0 ? &table->addresses[table->address_count - 1] : nullptr;
        if (last == nullptr || last->address != address) {
            table->addresses[table->address_count++] = table_address{address, i, 0, 0, 0, nullptr};
            last = &table->addresses[table->address_count - 1];
        }
        ++last->target_count;
        last->slot_share += static_cast<int32_t>(probes * SLOTS_PER_PROBE);
    }
    return table;
}

void free_address_table(address_table* table) {
    g_platform.release(table);
}

table_address* find_address(const address_table* table, uint32_t address) {
    table_address* end = table->addresses + table->address_count;
    table_address* found = std::lower_bound(
        table->addresses, end, address,
        [](const table_address& entry, uint32_t wanted) { return entry.address < wanted; });
    return found != end && found->address == address ? found : nullptr;
}

table_target* find_target(const address_table* table, const probe_target* target) {
    const table_address* entry = find_address(table, target->address);
    if (entry == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < entry->target_count; ++i) {
        table_target* candidate = &table->targets[entry->first_target + i];
        if (candidate->target == target) {
            return candidate;
        }
    }
    return nullptr;
}

void sort_sent_stamps(address_table* table) {
    for (int32_t i = 0; i < table->target_count; ++i) {
        table_target& entry = table->targets[i];
        std::sort(entry.sent_stamps, entry.sent_stamps + entry.sent_count);
    }
}

bool stamp_was_sent(const address_table* table, const table_address* entry, uint32_t stamp) {
    for (int32_t i = 0; i < entry->target_count; ++i) {
        const table_target& sent_to = table->targets[entry->first_target + i];
        if (std::binary_search(sent_to.sent_stamps, sent_to.sent_stamps + sent_to.sent_count,
                               stamp)) {
            return true;
        }
    }
    return false;
}
