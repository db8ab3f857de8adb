// The probe datagram, the capture array that holds what came back, and the
// microsecond clock that stamps both.
#ifndef SORVANE_ENGINE_PROBE_H
#define SORVANE_ENGINE_PROBE_H

#include "platform/platform.h"

#include <cstdint>

const uint32_t PROBE_MAGIC = 6214;
const int32_t PROBES_PER_ROUND = 5;
const int PROBE_DATAGRAM_SIZE = 8;

// Wire format, both fields little-endian: magic, then the send stamp.
struct probe_datagram {
    uint32_t magic;
    uint32_t sent_us;
};

// One received datagram.
struct capture_slot {
    int32_t valid;        // 0 when fewer than 8 bytes arrived
    uint32_t received_us; // when the readiness wait returned
    uint8_t* payload;     // this slot's own 8 bytes in the payload block
    ipv4_socket_address source;
};

// Microseconds since the counter's origin, modulo 2^32. Only differences
// formed by unsigned 32-bit subtraction have a meaning.
uint32_t clock_micros();

// Writes PROBE_MAGIC and then the current clock value, lowest byte first.
void fill_probe(uint8_t* buffer);

// Reads the little-endian datagram out of a payload buffer.
probe_datagram read_probe(const uint8_t* payload);

// `capacity` zero-filled slots, each pointing at its own zero-filled 8 bytes
// of one payload block. Null when the memory could not be obtained.
capture_slot* new_capture_array(int32_t capacity);
void free_capture_array(capture_slot* slots);

#endif
