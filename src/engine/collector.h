// The reply collector, run on the calling thread while the senders work.
#ifndef SORVANE_ENGINE_COLLECTOR_H
#define SORVANE_ENGINE_COLLECTOR_H

#include "engine/address_table.h"
#include "engine/capture_array.h"

// How long the collector goes on after both senders have ended.
const uint32_t COLLECT_GRACE_US = 1500000;
// Limit of each readiness wait.
const int32_t COLLECT_WAIT_US = 10000;

// Which system stamps the probe socket gives, and how many replies the
// collector measured from a departure stamp.
struct collect_stamps {
    bool arrivals = false;       // the socket stamps arrivals
    bool departures = false;     // the socket hands back departure stamps
    int32_t departures_used = 0; // captured replies whose round trip starts at one
};

// Departure reports read at most in one pass: a few per datagram keeps up
// with the probes (one report each) without holding up the replies.
const int DEPARTURE_READS_PER_PASS = 8;

// Captures every datagram that reaches `sock` until both senders have ended
// and the grace period has passed, or until a datagram finds the array full.
// `slots` holds the table's capacity. Only a datagram that echoes a probe
// the senders have published in `table`, from that probe's target's address,
// takes a slot, and each probe at most two; the others are read and dropped.
// A reply's receive time is the pass stamp taken when the wait returned or,
// with `stamps->arrivals`, the system's arrival stamp where it gives a sound
// one. With `stamps->departures` each pass that finds the socket readable
// first reads the departure reports waiting (up to DEPARTURE_READS_PER_PASS)
// and credits each to the probe it carries, sent to its destination's
// target and port; a reply's round trip then starts at its probe's
// departure stamp where that lies after the probe's send stamp and before
// the reply's receive time, at the send stamp otherwise.
// Returns the number of slots filled; throws PROBE_ERR_SELECT
// when the wait fails, PROBE_ERR_CANCELLED after a wait that found `cancel`
// set.
int32_t collect_replies(const plat_thread* senders, plat_socket sock, capture_slot* slots,
                        address_table* table, collect_stamps* stamps,
                        const volatile int32_t* cancel = nullptr);

#endif
