// How long one library run blocks, from the senders' schedule and the
// collector's grace: the one place the run-length formula is written.
#ifndef SORVANE_MEASURE_RUN_LENGTH_H
#define SORVANE_MEASURE_RUN_LENGTH_H

#include <cstdint>

// Seconds for `usable` targets of `rounds` rounds: the senders' start delay,
// the targets served by the senders in turn (ceil(usable / 2) each), and the
// grace after them; 10 ms + ceil(N/2) * (10 * rounds + 5) ms + 1.5 s with the
// present schedule. 0 when nothing is usable (no exchange is made).
double expected_run_seconds(int64_t usable, int32_t rounds);

// The grace of those: how long a run waits for late replies after its last
// probe was sent.
double run_grace_seconds();

#endif
