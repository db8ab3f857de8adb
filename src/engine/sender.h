// The two sender threads: take targets from the queue, send their probes.
#ifndef SORVANE_ENGINE_SENDER_H
#define SORVANE_ENGINE_SENDER_H

#include "engine/probe_exchange.h"

// Thread entry; the argument is the run's sender_params. Always returns 0.
plat_thread_code PLAT_THREAD_ROUTINE sender_thread(void* params);

// Sends all probes of one target; returns PROBE_OK or PROBE_ERR_SEND.
int32_t send_target_probes(probe_target* target, const sender_params* params);

#endif
