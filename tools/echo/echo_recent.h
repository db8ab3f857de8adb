// Memory of the echoes sent in the last moments, to recognise one coming
// back. Two echo services that a forged datagram has set talking to each
// other send the same bytes back and forth between the same two endpoints;
// a prober stamps every datagram, so it never sends the bytes it was just
// sent. A datagram that matches an echo sent to its source from the address
// and port it arrived at is the other side echoing, and is not answered:
// the exchange ends after one round trip.
#pragma once

#include "echo_address.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace echo {

class recent_echoes {
  public:
    // Room for 2^slots_log2 echoes (one hash and one time each, directly
    // mapped: a newer echo may push out an older one). window_us: how long
    // an echo is remembered.
    recent_echoes(unsigned slots_log2, uint64_t window_us);
    // An echo of data was sent to `to` from `from`.
    void remember(const endpoint& to, const endpoint& from, const uint8_t* data, size_t length,
                  uint64_t now_us);
    // Whether data, arriving from `source` at `local`, is an echo this
    // process sent from `local` to `source` within the window.
    bool came_back(const endpoint& source, const endpoint& local, const uint8_t* data,
                   size_t length, uint64_t now_us) const;

  private:
    struct slot {
        uint64_t hash = 0;
        uint64_t sent_us = UINT64_MAX; // UINT64_MAX: empty
    };
    static uint64_t hash_of(const endpoint& peer, const endpoint& local, const uint8_t* data,
                            size_t length);
    uint64_t window_us_;
    uint64_t mask_;
    std::vector<slot> slots_;
};

} // namespace echo
