#include "engine/sender.h"

#include "engine/cancel.h"
#include "engine/clock.h"
#include "engine/probe_socket.h"
#include "engine/schedule.h"

static const uint32_t US_PER_MS = 1000;
static const uint32_t PROBE_PAUSE_US = PROBE_PAUSE_MS * US_PER_MS;

void pause_until_due(send_schedule* schedule, uint32_t pause_us) {
    schedule->due_us += pause_us;
    int64_t now = clock_micros_wide();
    if (schedule->due_us > now) {
        g_platform.sleep_us(static_cast<uint32_t>(schedule->due_us - now));
        now = clock_micros_wide();
    }
    if (now - schedule->due_us > SCHEDULE_MAX_BEHIND_US) {
        schedule->due_us = now;
    }
}

// The pause between two probes to one target stays a full pause after the
// send, so that probes never leave closer together than PROBE_PAUSE_US; the
// schedule is moved on by it all the same, and the round's pause that follows
// ends on the schedule's deadline, taking off what these pauses overran.
static void pause_after_probe(send_schedule* schedule) {
    schedule->due_us += PROBE_PAUSE_US;
    g_platform.sleep_us(PROBE_PAUSE_US);
}

// Takes the next target off the queue under the lock; null when it is empty.
static probe_target* take_pending_target() {
    g_platform.event_wait(g_queue_event);
    probe_target* target = g_pending_target;
    if (target != nullptr) {
        g_pending_target = target->next;
    }
    g_platform.event_set(g_queue_event);
    return target;
}

int32_t send_target_probes(probe_target* target, const sender_params* params,
                           send_schedule* schedule) {
    auto* buffer = static_cast<uint8_t*>(g_platform.alloc(PROBE_DATAGRAM_SIZE));
    // Nothing was sent, so no send failed: PROBE_ERR_SEND would tell the host
    // the network refused this target. It stays usable, gets no reply and
    // ends as PROBE_ERR_NO_REPLY, the same as a target nobody answers.
    if (buffer == nullptr) {
        return PROBE_OK;
    }
    table_target* record = params->table != nullptr ? find_target(params->table, target) : nullptr;
    plat_address destination = {};
    if (record != nullptr) {
        destination = record->destination;
    } else {
        destination.family = PLAT_AF_INET;
        destination.port = plat_htons(target->port);
        destination.address = target->address;
    }
    uint32_t stamp_offset = record != nullptr ? record->stamp_offset : 0;
    int32_t status = PROBE_OK;
    for (int32_t round = 0; round < params->rounds && status == PROBE_OK; ++round) {
        if (cancel_requested(g_exchange_cancel)) {
            break; // the exchange is being torn down; this target's run has ended
        }
        for (int32_t probe = 0; probe < PROBES_PER_ROUND; ++probe) {
            uint32_t stamp = fill_probe(buffer, stamp_offset);
            // Published before it leaves: an echo can be back before sendto
            // returns, and the collector keeps only echoes of known stamps.
            bool published = record != nullptr && publish_stamp(record, stamp);
            plat_send_result sent =
                send_datagram(params->sock, buffer, PROBE_DATAGRAM_SIZE, &destination);
            if (sent != PLAT_SEND_OK && published) {
                withdraw_stamp(record);
            }
            if (sent == PLAT_SEND_OK) {
                pause_after_probe(schedule);
            } else if (sent != PLAT_SEND_TIMED_OUT) {
                status = PROBE_ERR_SEND;
                break;
            }
        }
        if (status == PROBE_OK) {
            pause_until_due(schedule, params->interval_ms * US_PER_MS);
        }
    }
    pause_until_due(schedule, params->interval_ms * US_PER_MS);
    g_platform.release(buffer);
    return status;
}

plat_thread_code PLAT_THREAD_ROUTINE sender_thread(void* argument) {
    const auto* params = static_cast<const sender_params*>(argument);
    send_schedule schedule = {clock_micros_wide()};
    pause_until_due(&schedule, 2 * params->interval_ms * US_PER_MS);
    for (probe_target* target = take_pending_target(); target != nullptr;
         target = take_pending_target()) {
        if (target->status == PROBE_OK) {
            target->status = send_target_probes(target, params, &schedule);
        }
    }
    return 0;
}
