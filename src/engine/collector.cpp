#include "engine/collector.h"

#include "engine/cancel.h"
#include "engine/clock.h"
#include "engine/probe_datagram.h"
#include "engine/probe_socket.h"
#include "engine/schedule.h"

#include <cstring>

#include "sorvane.h"

// A failed question counts as ended: the exchange waits for both threads
// before it tears anything down, so nothing is lost by leaving the loop.
static bool senders_ended(const plat_thread* senders) {
    return g_platform.threads_ended(senders, SENDER_COUNT) != 0;
}

// The probe of `entry`'s that a datagram carrying `wire` echoes, when that
// probe's stamp still has a free slot; -1 otherwise.
static int32_t creditable_probe(const table_target* entry, uint32_t wire, uint32_t* stamp) {
    *stamp = stamp_from_wire(entry, wire);
    int32_t probe = find_sent_stamp(entry, *stamp);
    if (probe < 0 || entry->slots_taken[probe] >= SLOTS_PER_STAMP) {
        return -1;
    }
    return probe;
}

// The receive time of a reply: the system's arrival stamp where there is one
// and it lies between the probe's send stamp and the pass stamp, as every
// true arrival does (a step of the system's clock could put it elsewhere);
// the pass stamp otherwise.
static uint32_t receive_time(uint32_t pass_stamp, uint32_t sent_stamp, bool stamped,
                             int64_t arrival_ticks) {
    if (!stamped) {
        return pass_stamp;
    }
    auto arrival =
        static_cast<uint32_t>(static_cast<uint64_t>(clock_micros_of_ticks(arrival_ticks)));
    bool in_order = static_cast<uint32_t>(arrival - sent_stamp) <=
                    static_cast<uint32_t>(pass_stamp - sent_stamp);
    return in_order ? arrival : pass_stamp;
}

// The probe a departure report carries, sent to the report's destination
// (address and port), takes the report's stamp when it lies after the
// probe's send stamp and not after now; a later sound report of the same
// probe replaces it.
static void credit_departure(address_table* table, const uint8_t* bytes,
                             const plat_address& destination, int64_t departure_ticks) {
    probe_datagram datagram = read_probe(bytes);
    const table_address* to = find_address(table, destination);
    if (datagram.magic != PROBE_MAGIC || to == nullptr) {
        return;
    }
    auto departure =
        static_cast<uint32_t>(static_cast<uint64_t>(clock_micros_of_ticks(departure_ticks)));
    uint32_t now = clock_micros();
    for (int32_t i = 0; i < to->target_count; ++i) {
        table_target* entry = &table->targets[to->first_target + i];
        if (entry->destination.port != destination.port) {
            continue;
        }
        uint32_t stamp = stamp_from_wire(entry, datagram.sent_us);
        int32_t probe = find_sent_stamp(entry, stamp);
        if (probe < 0) {
            continue;
        }
        uint32_t delay = departure - stamp;
        if (delay <= static_cast<uint32_t>(now - stamp)) {
            entry->departure_delays[probe].store(delay, std::memory_order_relaxed);
        }
        return;
    }
}

// Reads the departure reports waiting, a few at most.
static void read_departures(plat_socket sock, address_table* table) {
    for (int i = 0; i < DEPARTURE_READS_PER_PASS; ++i) {
        uint8_t bytes[PROBE_DATAGRAM_SIZE] = {};
        int length = 0;
        plat_address destination = {};
        int64_t departure_ticks = 0;
        plat_departure_status read = g_platform.udp_read_departure(
            sock, bytes, PROBE_DATAGRAM_SIZE, &length, &destination, &departure_ticks);
        if (read == PLAT_DEPARTURE_NONE) {
            return;
        }
        if (read == PLAT_DEPARTURE_STAMPED && length == PROBE_DATAGRAM_SIZE) {
            credit_departure(table, bytes, destination, departure_ticks);
        }
    }
}

// How much later than its send stamp the reply's probe left by the system's
// stamp, when that is before the reply's receive time; 0 otherwise.
static uint32_t send_delay(const table_target* entry, int32_t probe, uint32_t sent_stamp,
                           uint32_t received) {
    uint32_t delay = entry->departure_delays[probe].load(std::memory_order_relaxed);
    return delay <= static_cast<uint32_t>(received - sent_stamp) ? delay : 0;
}

// Reads one datagram. It takes the next slot only when it can be credited:
// from a usable target's address (either family, see address_key), 8 bytes or more, the magic, and
// the wire stamp of a probe sent to that target whose two slots are not both taken. Anything else
// (a stranger, junk, a guessed or replayed stamp, a receive that delivered nothing) is dropped at
// once, so it costs no one a slot.
static bool capture_one(plat_socket sock, capture_slot* slot, uint32_t pass_stamp,
                        address_table* table, collect_stamps* stamps) {
    uint8_t bytes[PROBE_DATAGRAM_SIZE] = {};
    plat_address source = {};
    int length = 0;
    bool stamped = false;
    int64_t arrival_ticks = 0;
    plat_receive_status received =
        receive_datagram(sock, table->family, stamps->arrivals, bytes, PROBE_DATAGRAM_SIZE, &length,
                         &source, &stamped, &arrival_ticks);
    if (received == PLAT_RECEIVE_FAILED ||
        (received == PLAT_RECEIVE_DATAGRAM && length < PROBE_DATAGRAM_SIZE)) {
        return false;
    }
    probe_datagram datagram = read_probe(bytes);
    if (datagram.magic != PROBE_MAGIC) {
        return false;
    }
    const table_address* from = find_address(table, source);
    if (from == nullptr) {
        return false;
    }
    for (int32_t i = 0; i < from->target_count; ++i) {
        table_target* entry = &table->targets[from->first_target + i];
        uint32_t stamp = 0;
        int32_t probe = creditable_probe(entry, datagram.sent_us, &stamp);
        if (probe < 0) {
            continue;
        }
        ++entry->slots_taken[probe];
        std::memcpy(slot->payload, bytes, sizeof(bytes));
        slot->source = source;
        slot->valid = 1;
        slot->received_us = receive_time(pass_stamp, stamp, stamped, arrival_ticks);
        slot->sent_us = stamp;
        slot->probe = probe;
        slot->send_delay_us = send_delay(entry, probe, stamp, slot->received_us);
        if (slot->send_delay_us != 0) {
            ++stamps->departures_used;
        }
        return true;
    }
    return false;
}

int32_t collect_replies(const plat_thread* senders, plat_socket sock, capture_slot* slots,
                        address_table* table, collect_stamps* stamps,
                        const volatile int32_t* cancel) {
    int32_t filled = 0;
    uint32_t window_start = clock_micros();
    for (;;) {
        int ready = g_platform.wait_readable(sock, COLLECT_WAIT_US);
        uint32_t pass_stamp = clock_micros();
        if (ready < 0) {
            throw static_cast<int>(PROBE_ERR_SELECT);
        }
        if (cancel_requested(cancel)) {
            throw static_cast<int>(PROBE_ERR_CANCELLED);
        }
        if (ready > 0) {
            // Never full in practice: every stamp's two slots are counted in.
            if (filled >= table->capacity) {
                return filled;
            }
            if (stamps->departures) {
                read_departures(sock, table);
            }
            if (capture_one(sock, &slots[filled], pass_stamp, table, stamps)) {
                ++filled;
            }
        }
        if (!senders_ended(senders)) {
            window_start = clock_micros();
        } else if (static_cast<uint32_t>(pass_stamp - window_start) > COLLECT_GRACE_US) {
            return filled;
        }
    }
}
