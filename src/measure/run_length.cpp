#include "measure/run_length.h"

#include "engine/collector.h"
#include "engine/probe_datagram.h"
#include "engine/schedule.h"

double expected_run_seconds(int64_t usable, int32_t rounds) {
    if (usable <= 0) {
        return 0.0;
    }
    double start_ms = 2.0 * SENDER_INTERVAL_MS;
    double round_ms = PROBES_PER_ROUND * PROBE_PAUSE_MS + SENDER_INTERVAL_MS;
    double per_target_ms = round_ms * rounds + SENDER_INTERVAL_MS;
    int64_t turns = (usable + SENDER_COUNT - 1) / SENDER_COUNT;
    double sending_ms = start_ms + static_cast<double>(turns) * per_target_ms;
    return (sending_ms + COLLECT_GRACE_US / 1000.0) / 1000.0;
}

double run_grace_seconds() {
    return COLLECT_GRACE_US / 1000.0 / 1000.0;
}
