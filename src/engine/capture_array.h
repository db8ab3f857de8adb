// The capture array: one slot per received datagram, kept until the analysis
// has read it.
#ifndef SORVANE_ENGINE_CAPTURE_ARRAY_H
#define SORVANE_ENGINE_CAPTURE_ARRAY_H

#include "platform/platform.h"

#include <cstdint>

// One received datagram.
struct capture_slot {
    int32_t valid;        // 0 when fewer than 8 bytes arrived
    uint32_t received_us; // when the readiness wait returned
    uint8_t* payload;     // this slot's own 8 bytes in the payload block
    ipv4_socket_address source;
};

// `capacity` zero-filled slots, each pointing at its own zero-filled 8 bytes
// of one payload block. Null when the memory could not be obtained.
capture_slot* new_capture_array(int32_t capacity);
void free_capture_array(capture_slot* slots);

#endif
