#include "targets/prepare_targets.h"

#include "platform/platform.h"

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
// only targets nearer the head are compared.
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

int32_t prepare_targets(probe_target* targets) {
    bool net_started = g_platform.net_start(LOOKUP_NET_VERSION) == 0;
    int32_t usable = 0;
    for (probe_target* target = targets; target != nullptr; target = target->next) {
        target->status = PROBE_OK;
        target->address = resolve_host(target->host);
        if (target->address == PLAT_ADDRESS_NONE) {
            target->status = PROBE_ERR_UNRESOLVED;
        } else if (repeats_earlier_address(targets, target)) {
            target->status = PROBE_ERR_DUPLICATE;
        }
        if (target->status == PROBE_OK) {
            ++usable;
        }
    }
    if (net_started) {
        g_platform.net_stop();
    }
    return usable;
}
