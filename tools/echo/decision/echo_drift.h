// How far a probe's stamp drifts from the clock it claims to follow. A
// sorvane prober stamps each probe with its microsecond clock plus a secret
// offset that stays the same for one target for the whole run, so within
// one stream (its source and the listener it was sent to) the stamps
// advance exactly as fast as the datagrams arrive, give or take the path's
// delay variation. A loop that a forged probe started with a service that
// keeps the probe's shape but rewrites the stamp (adds one, flips bits,
// writes a counter or a coarse clock) advances the stamp by next to nothing
// per round trip while the round trips go by, so the drift grows by about
// one round trip per exchange; random stamps jump at once.
//
// Anyone can forge a probe "from" a prober's address and port, so no one
// clock may own a stream: each stream keeps a few clocks (an anchor each,
// the stamp and arrival of the probe that began it), and a probe that keeps
// time with any of them is answered. What is refused is what only a loop
// does:
// - falling behind (or running ahead of) a clock it kept time with, by more
//   than `bound` but less than `bound` + `quiet` (a return one round trip
//   past the bound; a loop's datagram is refused there and the loop ends);
// - a third new clock with no trial having come true in between (a
//   service that writes random stamps ends at its second return). A
//   refused new clock is still remembered, so the second probe of a prober
//   whose first was refused is answered.
// A new clock takes the slot touched least recently, so a prober's own
// clock, touched at every probe, is pushed out only when forged probes
// touch every other slot between two of its probes.
// A clock that has had no probe agree with it for `quiet` is forgotten; a
// later run from the same port has another offset.
#pragma once

#include "decision/echo_source_table.h"
#include "domain/echo_address.h"

#include <cstddef>
#include <cstdint>

namespace echo {

// Clocks kept per stream: the prober's own, and room for forgers' and trials.
constexpr size_t clocks_per_stream = 8;
constexpr uint32_t max_new_clocks_answered = 2;

enum class clock_state : uint8_t {
    free,
    trial,     // a new clock, answered or not
    confirmed, // a later probe agreed with it
};

struct stamp_clock {
    uint32_t stamp = 0;      // the anchor: a stamp on this clock's line
    uint64_t arrived_us = 0; // and when it arrived
    uint64_t last_us = 0;    // the anchor's arrival, or the last probe that agreed
    clock_state state = clock_state::free;
};

struct stamp_stream {
    stamp_clock clocks[clocks_per_stream];
    // New clocks answered since a trial last came true (or since the stream
    // had no clock).
    uint32_t new_clocks_answered = 0;
};

// The stamp of a probe (bytes 4-7, little-endian).
inline uint32_t probe_stamp(const uint8_t* data) {
    return static_cast<uint32_t>(data[4]) | static_cast<uint32_t>(data[5]) << 8 |
           static_cast<uint32_t>(data[6]) << 16 | static_cast<uint32_t>(data[7]) << 24;
}

// An anchor older than this is moved along its clock's line, so that the
// stamps' difference, read as a signed 32-bit count of microseconds (about
// 35 minutes either way), never wraps.
constexpr uint64_t anchor_age_us = 600000000;

class stamp_drift {
  public:
    // bound_us 0: no check (and no table).
    stamp_drift(uint64_t bound_us, uint64_t quiet_us, size_t max_streams);
    // Whether a probe stamped `stamp`, from `source` to `local` at now_us,
    // may be answered.
    bool allows(const endpoint& source, const endpoint& local, uint32_t stamp, uint64_t now_us);

  private:
    uint64_t bound_us_;
    uint64_t quiet_us_;
    lru_table<stamp_stream, stream_id> streams_;
};

} // namespace echo
