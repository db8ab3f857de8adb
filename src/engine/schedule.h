// The senders' schedule, read by the senders and by the run-length formula.
#ifndef SORVANE_ENGINE_SCHEDULE_H
#define SORVANE_ENGINE_SCHEDULE_H

#include <cstdint>

// Sender threads serving the queue in turn.
const int SENDER_COUNT = 2;
// Each sender's pause after every round and after each target's last; it
// also waits twice this long before its first target.
const uint32_t SENDER_INTERVAL_MS = 5;
// The pause after every probe sent.
const uint32_t PROBE_PAUSE_MS = 1;

#endif
