/*
 * Recognises returning echoes by hash alone, without keeping their bytes. remember() is called for
 * an echo sent and came_back() for a datagram that arrives; both hash the peer first and this side
 * second, so the two directions meet in the same slot.
 */
#include "decision/echo_recent.h"

namespace echo {

recent_echoes::recent_echoes(unsigned slots_log2, const recent_limits& limits)
    : limits_(limits), mask_((uint64_t{1} << slots_log2) - 1),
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
    auto mix_endpoint = [&mix](const endpoint& where) {
        for (uint8_t byte : where.address.bytes) {
            mix(byte, 1);
        }
        mix(where.address.scope, 4);
        mix(where.port, 2);
    };
    mix_endpoint(peer);
    mix_endpoint(local);
    mix(length, 4);
    for (size_t i = 0; i < length; ++i) {
        hash = (hash ^ data[i]) * 1099511628211ull;
    }
    return hash;
}

void recent_echoes::remember(const endpoint& to, const endpoint& from, const uint8_t* data,
                             size_t length, uint64_t now_us) {
    uint64_t hash = hash_of(to, from, data, length);
    slot& s = slots_[static_cast<size_t>(hash & mask_)];
    // The low bits only choose the slot; the full hash tells whether it holds this echo. Another
    // echo there is overwritten.
    if (s.sent_us == UINT64_MAX || s.hash != hash) {
        s = slot{hash, now_us, 0};
    } else {
        s.sent_us = now_us; // the count of returns goes on
    }
}

bool recent_echoes::came_back(const endpoint& source, const endpoint& local, const uint8_t* data,
                              size_t length, uint64_t now_us) {
    uint64_t hash = hash_of(source, local, data, length);
    slot& s = slots_[static_cast<size_t>(hash & mask_)];
    if (s.sent_us == UINT64_MAX || s.hash != hash) {
        return false;
    }
    // A clock that reads earlier than the echo counts as age 0, which is a near return.
    uint64_t age = now_us < s.sent_us ? 0 : now_us - s.sent_us;
    if (age > limits_.window_us) {
        s.returns = 0;
        return false;
    }
    // With near 250 ms and 9 far returns, one after 300 ms passes and makes the count 1; the tenth
    // finds 9 and is refused.
    if (age <= limits_.near_us || s.returns >= limits_.far_returns) {
        return true;
    }
    ++s.returns;
    return false;
}

} // namespace echo
