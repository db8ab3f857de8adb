// Memory of the echoes sent in the last moments, to recognise one coming
// back. Two echo services that a forged datagram has set talking to each
// other send the same bytes back and forth between the same two endpoints;
// a prober stamps every datagram, so it never sends the bytes it was just
// sent. A datagram that matches an echo sent to its source from the address
// and port it arrived at is the other side echoing. Coming back within the
// near window it is not answered at all: the exchange ends after one round
// trip. Coming back later, within the whole window, it may be a client that
// repeats itself on purpose, or a far echo service: a few such returns in a
// row are answered, then none until the window has passed without an echo
// of those bytes, which ends any such loop.
#pragma once

#include "domain/echo_address.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace echo {

// A return within 250 ms is never answered: a loop with a near echo
// service ends after one round trip, while a person typing the same line
// again (a quarter of a second at the least) is answered. Later returns are
// answered 9 times in a row, so that a loop with a far echo service ends
// after 10 echoes of this side.
constexpr uint64_t recent_near_us = 250000;
constexpr uint32_t recent_far_returns = 9;

struct recent_limits {
    uint64_t near_us = 0;     // a return this soon is never answered
    uint64_t window_us = 0;   // how long an echo is remembered
    uint32_t far_returns = 0; // returns after near_us answered in a row
};

class recent_echoes {
  public:
    // Room for 2^slots_log2 echoes (one hash, one time and a count each,
    // directly mapped: a newer echo may push out an older one).
    recent_echoes(unsigned slots_log2, const recent_limits& limits);
    // An echo of data was sent to `to` from `from`.
    void remember(const endpoint& to, const endpoint& from, const uint8_t* data, size_t length,
                  uint64_t now_us);
    // Whether data, arriving from `source` at `local`, is an echo this
    // process sent from `local` to `source` that must not be answered. A
    // far return it lets through is counted.
    bool came_back(const endpoint& source, const endpoint& local, const uint8_t* data,
                   size_t length, uint64_t now_us);

  private:
    struct slot {
        uint64_t hash = 0;
        uint64_t sent_us = UINT64_MAX; // UINT64_MAX: empty
        uint32_t returns = 0;          // far returns answered since the first echo
    };
    static uint64_t hash_of(const endpoint& peer, const endpoint& local, const uint8_t* data,
                            size_t length);
    recent_limits limits_;
    uint64_t mask_;
    std::vector<slot> slots_;
};

} // namespace echo
