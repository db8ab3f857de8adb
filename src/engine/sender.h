// The two sender threads: take targets from the queue, send their probes.
#ifndef SORVANE_ENGINE_SENDER_H
#define SORVANE_ENGINE_SENDER_H

#include "engine/probe_exchange.h"

// A sender's schedule on the wide clock: when its next step is due. The
// start delay, each round's pause and each target's end pause move the
// deadline on by their length and sleep until it, so the sleeps that overrun
// (those of the probes' pauses too, which move the deadline on as well) are
// taken off the next such pause instead of adding up.
struct send_schedule {
    int64_t due_us;
};

// A sender further behind its schedule than this after a pause (preempted,
// or on a timer of whole 15.6 ms ticks) keeps its schedule from then on
// instead of catching up by skipping the round pauses that follow.
const int64_t SCHEDULE_MAX_BEHIND_US = 2000;

// Moves the deadline on by `pause_us` and sleeps until it (not at all when
// it has passed).
void pause_until_due(send_schedule* schedule, uint32_t pause_us);

// Thread entry; the argument is the run's sender_params. Always returns 0.
plat_thread_code PLAT_THREAD_ROUTINE sender_thread(void* params);

// Sends all probes of one target on `schedule`, the sender's, which it
// leaves due at the target's end; returns PROBE_OK or PROBE_ERR_SEND.
int32_t send_target_probes(probe_target* target, const sender_params* params,
                           send_schedule* schedule);

#endif
