// Target preparation on arbitrary lists and 16-byte host fields, with a
// scripted resolver: no real look-ups.
#include "fuzz_input.h"
#include "platform/platform.h"
#include "targets/prepare_targets.h"

#include <vector>

namespace {

// The resolver answers from the host text alone, so the same text always
// gives the same address: the first byte picks found / not found, the next
// bytes the address.
int scripted_lookup(const char* host, uint32_t* address) {
    // Only NUL-terminated fields may reach the resolver.
    FUZZ_CHECK(std::memchr(host, '\0', SORVANE_HOST_SIZE) != nullptr);
    auto first = static_cast<uint8_t>(host[0]);
    if (first % 3 == 0) {
        return 0;
    }
    *address = (first % 4 == 1) ? PLAT_ADDRESS_NONE : 0x0100007Fu + (first % 5u << 24);
    return 1;
}

uint32_t scripted_parse(const char* host) {
    FUZZ_CHECK(std::memchr(host, '\0', SORVANE_HOST_SIZE) != nullptr);
    auto second = static_cast<uint8_t>(host[1]);
    return second % 2 == 0 ? PLAT_ADDRESS_NONE : 0x0200007Fu + (second % 7u << 24);
}

int net_starts = 0;
int net_start_ok(uint16_t) {
    ++net_starts;
    return 0;
}
void net_stop_counted() {
    --net_starts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_input in = {data, size, 0};
    size_t count = take_u8(&in) % 40;
    std::vector<probe_target> targets(count);
    for (size_t i = 0; i < count; ++i) {
        probe_target& t = targets[i];
        t.id = take_u8(&in) % 8; // small ids: repeats are common
        t.status = static_cast<int32_t>(take_u32(&in));
        t.address = take_u32(&in);
        take_bytes(&in, t.host, sizeof(t.host)); // may lack a NUL
        t.port = static_cast<uint16_t>(take_u32(&in));
        t.next = i + 1 < count ? &targets[i + 1] : nullptr;
    }

    platform_ops saved = g_platform;
    g_platform.lookup_host = scripted_lookup;
    g_platform.parse_address = scripted_parse;
    g_platform.net_start = net_start_ok;
    g_platform.net_stop = net_stop_counted;
    int32_t usable = prepare_targets(count ? &targets[0] : nullptr);
    g_platform = saved;

    FUZZ_CHECK(net_starts == 0);
    int32_t counted = 0;
    for (size_t i = 0; i < count; ++i) {
        const probe_target& t = targets[i];
        FUZZ_CHECK(t.status == 0 || t.status == 101 || t.status == 102);
        FUZZ_CHECK((t.status == 101) == (t.address == PLAT_ADDRESS_NONE));
        if (t.status == 0) {
            ++counted;
        }
        // A usable target repeats no address of an earlier target, unless a
        // target with its id comes first and stops the scan there.
        for (size_t j = 0; j < i && t.status == 0; ++j) {
            if (targets[j].id == t.id) {
                break;
            }
            FUZZ_CHECK(targets[j].address != t.address);
        }
        if (t.status == 102) {
            bool earlier = false;
            for (size_t j = 0; j < i && !earlier; ++j) {
                if (targets[j].id == t.id) {
                    break;
                }
                earlier = targets[j].address == t.address;
            }
            FUZZ_CHECK(earlier);
        }
    }
    FUZZ_CHECK(counted == usable);
    return 0;
}
