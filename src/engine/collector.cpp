#include "engine/collector.h"

#include "engine/clock.h"
#include "engine/probe_datagram.h"

#include <cstring>

#include "sorvane.h"

static const int SENDER_COUNT = 2;

// A failed question counts as ended: the exchange waits for both threads
// before it tears anything down, so nothing is lost by leaving the loop.
static bool senders_ended(const plat_thread* senders) {
    return g_platform.threads_ended(senders, SENDER_COUNT) != 0;
}

// Reads one datagram. It takes the next slot only when it comes from an
// address of the table that has not used its share; anything else (a
// stranger, junk beyond the share, a receive that delivered nothing) is
// dropped, so one source's excess costs the others nothing.
static bool capture_one(plat_socket sock, capture_slot* slot, uint32_t pass_stamp,
                        address_table* table) {
    uint8_t bytes[PROBE_DATAGRAM_SIZE] = {};
    ipv4_socket_address source = {};
    int length = 0;
    plat_receive_status received =
        g_platform.udp_receive(sock, bytes, PROBE_DATAGRAM_SIZE, &length, &source);
    if (received == PLAT_RECEIVE_FAILED) {
        return false;
    }
    table_address* from = find_address(table, source.address);
    if (from == nullptr || from->slots_taken >= from->slot_share) {
        return false;
    }
    ++from->slots_taken;
    std::memcpy(slot->payload, bytes, sizeof(bytes));
    slot->source = source;
    // Only a whole datagram shorter than a probe is invalid; a longer one
    // brought its first 8 bytes.
    slot->valid = received == PLAT_RECEIVE_DATAGRAM && length < PROBE_DATAGRAM_SIZE ? 0 : 1;
    slot->received_us = pass_stamp;
    return true;
}

int32_t collect_replies(const plat_thread* senders, plat_socket sock, capture_slot* slots,
                        address_table* table) {
    int32_t filled = 0;
    uint32_t window_start = clock_micros();
    for (;;) {
        int ready = g_platform.wait_readable(sock, COLLECT_WAIT_US);
        uint32_t pass_stamp = clock_micros();
        if (ready < 0) {
            throw static_cast<int>(PROBE_ERR_SELECT);
        }
        if (ready > 0) {
            // Full only when every address has used its share.
            if (filled >= table->capacity) {
                return filled;
            }
            if (capture_one(sock, &slots[filled], pass_stamp, table)) {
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
