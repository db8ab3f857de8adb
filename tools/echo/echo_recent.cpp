/*
 * Records recent echoes as a hash and a time in a table of fixed size, so no payload is stored.
 * remember writes a slot, and came_back looks in the one slot the same hash leads to.
 */
#include "echo_recent.h"

namespace echo {

// The size is a power of two so that the mask picks a slot from the low bits: slots_log2 3 gives 8
// slots and mask 7.
recent_echoes::recent_echoes(unsigned slots_log2, uint64_t window_us)
    : window_us_(window_us), mask_((uint64_t{1} << slots_log2) - 1),
      slots_(static_cast<size_t>(uint64_t{1} << slots_log2)) {}

uint64_t recent_echoes::hash_of(const endpoint& peer, const endpoint& local, const uint8_t* data,
                                size_t length) {
    // FNV-1a over both endpoints, the length and the bytes.
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            hash = (hash ^ ((value >> (8 * i)) & 0xFFu)) * 1099511628211ull;
        }
    };
    mix(peer.address, 4);
    mix(peer.port, 2);
    mix(local.address, 4);
    mix(local.port, 2);
    mix(length, 4);
    for (size_t i = 0; i < length; ++i) {
        hash = (hash ^ data[i]) * 1099511628211ull;
    }
    return hash;
}

void recent_echoes::remember(const endpoint& to, const endpoint& from, const uint8_t* data,
                             size_t length, uint64_t now_us) {
    uint64_t hash = hash_of(to, from, data, length);
    slots_[static_cast<size_t>(hash & mask_)] = slot{hash, now_us};
}

bool recent_echoes::came_back(const endpoint& source, const endpoint& local, const uint8_t* data,
                              size_t length, uint64_t now_us) const {
    uint64_t hash = hash_of(source, local, data, length);
    const slot& s = slots_[static_cast<size_t>(hash & mask_)];
    // Another echo may hold this slot, so the full hash is compared.
    if (s.sent_us == UINT64_MAX || s.hash != hash) {
        return false;
    }
    // A now_us before sent_us counts as inside the window, which keeps the subtraction from
    // wrapping.
    return now_us < s.sent_us || now_us - s.sent_us <= window_us_;
}

} // namespace echo
