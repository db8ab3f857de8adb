// Every first reply's round trip of a list, held compactly from the moment
// the runs hand them over (while a run's own buffers are at their largest)
// until the list's order statistics are formed once the runs are done.
//
// Each target's round trips are written ascending, each as its difference
// from the one written before it (zigzag, then 7 bits a byte), so that the
// close values of one target take a byte each. The bytes go into blocks that
// grow with what is held (an eighth of it, at least MIN_BLOCK_BYTES): no
// block is ever copied, and the room left unused stays a small share.
// Lossless: what is read back is the same multiset of microseconds.
#ifndef SORVANE_MEASURE_FIRST_REPLIES_H
#define SORVANE_MEASURE_FIRST_REPLIES_H

#include "sorvane.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct first_reply_store {
    std::vector<std::vector<uint8_t>> blocks; // each filled to its capacity before the next
    size_t count = 0;                         // round trips held
    size_t bytes = 0;                         // bytes written over all blocks
    uint32_t last = 0;                        // the round trip written last
};

const size_t MIN_BLOCK_BYTES = 256;

// Adds the first replies (copy 0) among one target's outcomes.
void store_first_replies(const probe_outcome* outcomes, uint32_t count, first_reply_store* store);

// Every round trip held, in microseconds, in the order written.
std::vector<uint32_t> stored_round_trips(const first_reply_store& store);

#endif
