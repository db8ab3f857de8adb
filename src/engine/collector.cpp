#include "engine/collector.h"

#include "engine/clock.h"
#include "engine/probe_datagram.h"

#include "sorvane.h"

static const int SENDER_COUNT = 2;

// A failed question counts as ended: the exchange waits for both threads
// before it tears anything down, so nothing is lost by leaving the loop.
static bool senders_ended(const plat_thread* senders) {
    return g_platform.threads_ended(senders, SENDER_COUNT) != 0;
}

int32_t collect_replies(const plat_thread* senders, plat_socket sock, capture_slot* slots,
                        int32_t capacity) {
    int32_t filled = 0;
    uint32_t window_start = clock_micros();
    for (;;) {
        int ready = g_platform.wait_readable(sock, COLLECT_WAIT_US);
        uint32_t pass_stamp = clock_micros();
        if (ready < 0) {
            throw static_cast<int>(PROBE_ERR_SELECT);
        }
        if (ready > 0) {
            if (filled >= capacity) {
                return filled;
            }
            capture_slot* slot = &slots[filled];
            int length = 0;
            plat_receive_status received = g_platform.udp_receive(
                sock, slot->payload, PROBE_DATAGRAM_SIZE, &length, &slot->source);
            // Only a whole datagram shorter than a probe is invalid. A longer
            // one brought its first 8 bytes. A receive that delivered nothing
            // leaves the slot's zero payload, whose magic never counts.
            slot->valid = received == PLAT_RECEIVE_DATAGRAM && length < PROBE_DATAGRAM_SIZE ? 0 : 1;
            slot->received_us = pass_stamp;
            ++filled;
        }
        if (!senders_ended(senders)) {
            window_start = clock_micros();
        } else if (static_cast<uint32_t>(pass_stamp - window_start) > COLLECT_GRACE_US) {
            return filled;
        }
    }
}
