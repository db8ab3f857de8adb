// The reply collector, run on the calling thread while the senders work.
#ifndef SORVANE_ENGINE_COLLECTOR_H
#define SORVANE_ENGINE_COLLECTOR_H

#include "engine/address_table.h"
#include "engine/capture_array.h"

// How long the collector goes on after both senders have ended.
const uint32_t COLLECT_GRACE_US = 1500000;
// Limit of each readiness wait.
const int32_t COLLECT_WAIT_US = 10000;

// Captures every datagram that reaches `sock` until both senders have ended
// and the grace period has passed, or until a datagram finds the array full.
// `slots` holds the table's capacity. Only a datagram that echoes a probe
// the senders have published in `table`, from that probe's target's address,
// takes a slot, and each probe at most two; the others are read and dropped.
// A reply's receive time is the pass stamp taken when the wait returned or,
// with `arrival_stamps` (the socket stamps arrivals), the system's arrival
// stamp where it gives a sound one.
// Returns the number of slots filled; throws PROBE_ERR_SELECT
// when the wait fails, PROBE_ERR_CANCELLED after a wait that found `cancel`
// set.
int32_t collect_replies(const plat_thread* senders, plat_socket sock, capture_slot* slots,
                        address_table* table, bool arrival_stamps,
                        const volatile int32_t* cancel = nullptr);

#endif
