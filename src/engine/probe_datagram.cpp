/*
 * Converts probes to and from bytes by shifts, whatever the host's byte order. The stamp goes out
 * with the offset added, while the sender gets the bare clock value to publish.
 */
#include "engine/probe_datagram.h"

#include "engine/clock.h"

static void store_le32(uint8_t* bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
    bytes[2] = static_cast<uint8_t>(value >> 16);
    bytes[3] = static_cast<uint8_t>(value >> 24);
}

static uint32_t load_le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint32_t fill_probe(uint8_t* buffer, uint32_t stamp_offset) {
    store_le32(buffer, PROBE_MAGIC);
    uint32_t stamp = clock_micros();
    // The sum wraps, and subtracting the same offset undoes it: 4294967290 plus 10 travels as 4.
    store_le32(buffer + 4, static_cast<uint32_t>(stamp + stamp_offset));
    return stamp;
}

probe_datagram read_probe(const uint8_t* payload) {
    probe_datagram datagram;
    datagram.magic = load_le32(payload);
    datagram.sent_us = load_le32(payload + 4);
    return datagram;
}
