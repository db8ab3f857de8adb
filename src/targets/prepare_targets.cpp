#include "targets/prepare_targets.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstring>

// Socket layer version 2.1 (major in the low byte) suffices for look-ups.
static const uint16_t LOOKUP_NET_VERSION = 0x0102;

uint32_t resolve_host(const char* host) {
    if (std::memchr(host, '\0', SORVANE_HOST_SIZE) == nullptr) {
        return PLAT_ADDRESS_NONE;
    }
    uint32_t address = PLAT_ADDRESS_NONE;
    if (g_platform.lookup_host(host, &address)) {
        return address;
    }
    return g_platform.parse_address(host);
}

// Stops at the first target with the same id (normally the target itself), so
// only targets nearer the head are compared. The rule itself; for long lists
// mark_duplicates below finds the same targets by sorting.
static bool repeats_earlier_address(const probe_target* head, const probe_target* target) {
    for (const probe_target* scanned = head; scanned != nullptr; scanned = scanned->next) {
        if (scanned->id == target->id) {
            return false;
        }
        if (scanned->address == target->address) {
            return true;
        }
    }
    return false;
}

// A key (an id or an address) and the place in the host's list of the target
// that has it.
struct keyed_position {
    uint32_t key;
    int32_t position;
};

static bool by_key_then_position(const keyed_position& left, const keyed_position& right) {
    return left.key != right.key ? left.key < right.key : left.position < right.position;
}

// The rule of repeats_earlier_address, for every resolved target at once: a
// target repeats an earlier address when the first target with its address
// comes before the first target with its id. Sorting the ids and then the
// addresses with their positions finds both firsts. Returns false, marking
// nothing, when there is no memory for it.
static bool mark_duplicates(probe_target* targets, int32_t count) {
    size_t entries_size = static_cast<size_t>(count) * sizeof(keyed_position);
    void* block = g_platform.alloc(entries_size + static_cast<size_t>(count) * sizeof(int32_t));
    if (block == nullptr) {
        return false;
    }
    auto* entries = static_cast<keyed_position*>(block);
    // Per position: where the first target with the same id is; -1 once the
    // target is found to repeat an earlier address.
    auto* first_of_id = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(block) + entries_size);

    int32_t position = 0;
    for (const probe_target* target = targets; target != nullptr; target = target->next) {
        entries[position] = keyed_position{target->id, position};
        ++position;
    }
    std::sort(entries, entries + count, by_key_then_position);
    for (int32_t i = 0; i < count; ++i) {
        bool starts_group = i == 0 || entries[i].key != entries[i - 1].key;
        int32_t first = starts_group ? entries[i].position : first_of_id[entries[i - 1].position];
        first_of_id[entries[i].position] = first;
    }

    int32_t resolved = 0;
    position = 0;
    for (const probe_target* target = targets; target != nullptr; target = target->next) {
        if (target->status == PROBE_OK) {
            entries[resolved++] = keyed_position{target->address, position};
        }
        ++position;
    }
    std::sort(entries, entries + resolved, by_key_then_position);
    int32_t first_of_address = 0;
    for (int32_t i = 0; i < resolved; ++i) {
        if (i == 0 || entries[i].key != entries[i - 1].key) {
            first_of_address = entries[i].position;
        }
        if (first_of_address < first_of_id[entries[i].position]) {
            first_of_id[entries[i].position] = -1;
        }
    }

    position = 0;
    for (probe_target* target = targets; target != nullptr; target = target->next) {
        if (target->status == PROBE_OK && first_of_id[position] < 0) {
            target->status = PROBE_ERR_DUPLICATE;
        }
        ++position;
    }
    g_platform.release(block);
    return true;
}

int32_t prepare_targets(probe_target* targets) {
    bool net_started = g_platform.net_start(LOOKUP_NET_VERSION) == 0;
    int32_t count = 0;
    for (probe_target* target = targets; target != nullptr; target = target->next) {
        target->address = resolve_host(target->host);
        target->status = target->address == PLAT_ADDRESS_NONE ? PROBE_ERR_UNRESOLVED : PROBE_OK;
        ++count;
    }
    if (net_started) {
        g_platform.net_stop();
    }
    if (!mark_duplicates(targets, count)) {
        for (probe_target* target = targets; target != nullptr; target = target->next) {
            if (target->status == PROBE_OK && repeats_earlier_address(targets, target)) {
                target->status = PROBE_ERR_DUPLICATE;
            }
        }
    }
    int32_t usable = 0;
    for (const probe_target* target = targets; target != nullptr; target = target->next) {
        usable += target->status == PROBE_OK ? 1 : 0;
    }
    return usable;
}
