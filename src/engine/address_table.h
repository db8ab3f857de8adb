// The run's address table: the usable targets by address, built once after
// target preparation. It tells the collector which datagrams can be replies
// and how many slots each address may take, keeps the stamps the senders
// sent to each target, and takes the analysis from a reply's source address
// to the target it is credited to.
#ifndef SORVANE_ENGINE_ADDRESS_TABLE_H
#define SORVANE_ENGINE_ADDRESS_TABLE_H

#include "sorvane.h"

#include <cstdint>

// One usable target and the send stamps of the probes that left for it.
struct table_target {
    probe_target* target;
    int32_t list_position; // in the host's list, for a fixed order of equal addresses
    int32_t sent_count;    // written only by the sender that took the target
    uint32_t* sent_stamps; // room for every probe of the run to this target
};

// One address shared by one or more usable targets (their ids repeat).
struct table_address {
    uint32_t address;     // network order
    int32_t first_target; // its targets, in host order: targets[first_target ...]
    int32_t target_count;
    int32_t slot_share;      // capture slots its datagrams may take: two per probe sent to it
    int32_t slots_taken;     // written only by the collector
    target_result* credited; // where the analysis credits its replies
};

struct address_table {
    table_address* addresses; // ascending by address
    int32_t address_count;
    table_target* targets; // grouped by address, in the order of `addresses`
    int32_t target_count;
    int32_t probes_per_target;
    int32_t capacity; // the sum of the slot shares
};

// The table of the targets whose status is PROBE_OK, with room for `rounds`
// rounds of probes each. Null when there is no usable target, when the run's
// capture count (rounds x usable targets x 10) leaves a signed 32-bit count,
// or when the memory could not be obtained.
address_table* new_address_table(probe_target* targets, int32_t rounds);
void free_address_table(address_table* table);

// The entry of `address`; null when no usable target has it. O(log N).
table_address* find_address(const address_table* table, uint32_t address);

// The entry of a usable target; null when it is none of the table's.
table_target* find_target(const address_table* table, const probe_target* target);

// Whether a probe carrying `stamp` was sent to `entry`'s address. Reads the
// stamps the senders recorded, so it runs only after both have ended, and
// only after sort_sent_stamps.
bool stamp_was_sent(const address_table* table, const table_address* entry, uint32_t stamp);
void sort_sent_stamps(address_table* table);

#endif
