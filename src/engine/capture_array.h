// The capture array: one slot per received datagram, kept until the analysis
// has read it.
#ifndef SORVANE_ENGINE_CAPTURE_ARRAY_H
#define SORVANE_ENGINE_CAPTURE_ARRAY_H

#include "platform/platform.h"

#include <cstdint>

// One received datagram that can be credited: from a usable target's
// address, at least 8 bytes, the magic, and the wire stamp of a probe sent to
// that address in this run.
struct capture_slot {
    int32_t valid;        // 1 for every slot the collector fills
    uint32_t received_us; // when the readiness wait returned
    uint8_t* payload;     // this slot's own 8 bytes in the payload block, as received
    plat_address source;  // the sender, as the receive gave it; zero when it gave none
    uint32_t sent_us;     // the clock value of the probe it echoes (the offset removed)
    int32_t probe;        // that probe's index among those sent to its target
    // How much later than sent_us the system stamped the probe's departure;
    // 0: the library's send stamp stands.
    uint32_t send_delay_us;
};

// `capacity` zero-filled slots, each pointing at its own zero-filled 8 bytes
// of one payload block. Null when the memory could not be obtained.
capture_slot* new_capture_array(int32_t capacity);
void free_capture_array(capture_slot* slots);

#endif
