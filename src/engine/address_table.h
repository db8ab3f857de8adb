// The run's address table: the usable targets by address, built once after
// target preparation. It holds each target's secret stamp offset and the
// stamps the senders sent to it, published while they run, so that the
// collector keeps a slot only for a datagram it can credit; afterwards it
// takes the analysis from a reply's source address to the target it is
// credited to.
#ifndef SORVANE_ENGINE_ADDRESS_TABLE_H
#define SORVANE_ENGINE_ADDRESS_TABLE_H

#include "platform/platform.h"
#include "sorvane.h"

#include <atomic>
#include <cstdint>

// Capture slots one sent stamp may take: its echo and one copy.
const int32_t SLOTS_PER_STAMP = 2;

// One usable target and the probes that left for it.
//
// The sender that took the target is the only writer of its stamps: it
// publishes each one (stamp first, then the count, with release) before the
// probe leaves, and takes it back if the probe did not leave. The collector
// reads the count with acquire while the senders run. After the exchange
// sent_stamp(entry, 0 .. sent_count(entry) - 1) are the clock values of the
// probes sent to the target, in send order.
struct table_target {
    probe_target* target;
    plat_address destination;        // where its probes go: address and port
    int32_t address_index;           // its entry in the table's addresses
    int32_t list_position;           // in the host's list, for a fixed order of equal addresses
    uint32_t stamp_offset;           // secret, random: added to the clock value on the wire
    int32_t room;                    // probes of the run to this target
    std::atomic<int32_t>* published; // the stamps' count
    std::atomic<uint32_t>* stamps;   // room for every probe of the run to this target
    uint8_t* slots_taken;            // per stamp; written only by the collector
    // Per stamp: how many microseconds after its send stamp the system
    // stamped the probe's departure; 0 while there is no sound such stamp.
    // Set to 0 by the sender as it publishes the stamp, then written only
    // by the collector.
    std::atomic<uint32_t>* departure_delays;
    // The stamps are ascending in elapsed time since the first one. Taken
    // modulo 2^32 they are ascending within each 2^32 us epoch; epoch e + 1
    // begins at index epoch_starts[e]. Published like the stamps.
    std::atomic<int32_t>* epochs;
    int32_t* epoch_starts;
    // The sender's own: elapsed microseconds of the newest and the previous
    // published stamp since the first.
    uint64_t newest_elapsed;
    uint64_t previous_elapsed;
    int32_t set_up; // indexes whose stamp and slot count exist
};

// One address shared by one or more usable targets (their ids repeat).
struct table_address {
    plat_address address; // the key: see address_key
    int32_t first_target; // its targets, in host order: targets[first_target ...]
    int32_t target_count;
    target_result* credited; // where the analysis credits its replies
};

struct address_table {
    uint16_t family;          // of every target: PLAT_AF_INET or PLAT_AF_INET6
    table_address* addresses; // ascending by address
    int32_t address_count;
    table_target* targets; // grouped by address, in the order of `addresses`
    int32_t target_count;
    int32_t* by_record; // indexes of the targets, ascending by their probe_target's place in memory
    int32_t probes_per_target;
    int32_t capacity; // capture slots: SLOTS_PER_STAMP for every probe of the run
};

// What tells one target's address from another's: the family, its address
// and, for an IPv6 link-local address, its zone (elsewhere the zone plays no
// part). The port is not compared: an echo from another port of the target's
// address is the target's. Port and zone are zeroed where they play no part.
plat_address address_key(const plat_address& address);

// The table of the targets whose status is PROBE_OK, with room for `rounds`
// rounds of probes each and a fresh random stamp offset per target. Each
// target's destination is destinations[i] for the i-th target of the list
// (all of one family), or, with null destinations, its IPv4 address and
// port. Null when there is no usable target, when the run's capture count
// (rounds x usable targets x 10) leaves a signed 32-bit count, or when the
// memory could not be obtained.
address_table* new_address_table(probe_target* targets, int32_t rounds,
                                 const plat_address* destinations = nullptr);
void free_address_table(address_table* table);

// The entry of `address`, taken in the table's family (its own family field
// is not compared: the run's socket receives no other); null when no usable
// target has it. O(log N).
table_address* find_address(const address_table* table, const plat_address& address);
// The entry of an IPv4 address (network order).
table_address* find_address(const address_table* table, uint32_t address);

// The entry of a usable target; null when it is none of the table's. O(log N).
table_target* find_target(const address_table* table, const probe_target* target);
// The address entry of a usable target; null when it is none of the table's.
table_address* address_of_target(const address_table* table, const probe_target* target);

// Sender side. Makes `stamp` (a clock value) visible as sent to `entry`
// before its probe leaves; false when every probe's room is used.
bool publish_stamp(table_target* entry, uint32_t stamp);
// Takes back the stamp published last: its probe did not leave.
void withdraw_stamp(table_target* entry);

// The stamps published so far, and one of them (0 <= index < count).
int32_t sent_count(const table_target* entry);
uint32_t sent_stamp(const table_target* entry, int32_t index);

// The index of a published stamp equal to `stamp` (a clock value, the
// offset already removed), newest epoch first; -1 when there is none.
// O(log n) for a target whose probes span less than 2^32 us (71.6 minutes),
// one binary search per epoch beyond that. Safe while the sender publishes.
int32_t find_sent_stamp(const table_target* entry, uint32_t stamp);

// The wire value of a clock value for `entry`, and back.
uint32_t stamp_on_wire(const table_target* entry, uint32_t stamp);
uint32_t stamp_from_wire(const table_target* entry, uint32_t wire);

#endif
