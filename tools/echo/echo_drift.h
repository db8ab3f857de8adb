// How far a probe's stamp drifts from the clock it claims to follow. A
// sorvane prober stamps each probe with its microsecond clock plus a secret
// offset that stays the same for one target for the whole run, so within
// one stream (its source and the listener it was sent to) the stamps
// advance exactly as fast as the datagrams arrive, give or take the path's
// delay variation. A loop that a forged probe started with a service that
// keeps the probe's shape but rewrites the stamp (adds one, flips bits,
// writes a counter or a coarse clock) advances the stamp by next to nothing
// per round trip while the round trips go by, so the drift grows by about
// one round trip per exchange; random stamps jump at once. A probe whose
// drift from the stream's first probe (the anchor) is beyond `bound` is not
// answered, and since the datagram refused is the one that carried the
// loop, the loop ends there; the stream's other probes are still judged on
// their own, so a stray datagram costs a prober nothing. Until a second
// probe agrees with it, the anchor may be replaced once by one that does
// not: a forged probe that came first (a flood naming the prober's address
// on every port) does not cost the prober its run, and a loop whose stamps
// jump ends at its second return. A stream that has had no probe answered
// for `quiet` starts afresh at its next probe: a later run from the same
// port has another offset.
#pragma once

#include "echo_address.h"
#include "echo_source_table.h"

#include <cstddef>
#include <cstdint>

namespace echo {

struct stamp_anchor {
    uint32_t stamp = 0;
    uint64_t arrived_us = 0;
    uint64_t last_answered_us = 0;
    bool anchored = false;
    bool confirmed = false; // a later probe agreed with the anchor
    bool replaced = false;  // the anchor was replaced before that
};

// The stamp of a probe (bytes 4-7, little-endian).
inline uint32_t probe_stamp(const uint8_t* data) {
    return static_cast<uint32_t>(data[4]) | static_cast<uint32_t>(data[5]) << 8 |
           static_cast<uint32_t>(data[6]) << 16 | static_cast<uint32_t>(data[7]) << 24;
}

class stamp_drift {
  public:
    // bound_us 0: no check (and no table).
    stamp_drift(uint64_t bound_us, uint64_t quiet_us, size_t max_streams);
    // Whether a probe stamped `stamp`, from `source` to `local` at now_us,
    // may be answered; one that may counts as answered.
    bool allows(const endpoint& source, const endpoint& local, uint32_t stamp, uint64_t now_us);

  private:
    uint64_t bound_us_;
    uint64_t quiet_us_;
    lru_table<stamp_anchor> streams_;
};

} // namespace echo
