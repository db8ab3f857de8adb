/*
 * Reads the microsecond clock and converts the 8-byte probe to and from bytes by shifts, so the
 * wire order does not depend on the host's byte order.
 */
#include "engine/probe.h"

uint32_t clock_micros() {
    int64_t frequency = g_platform.counter_frequency();
    int64_t ticks = g_platform.counter_ticks();
    // The product is formed in double because ticks times 1000000 could overflow int64_t.
    double micros = static_cast<double>(ticks) * 1000000.0 / static_cast<double>(frequency);
    // The last cast reduces modulo 2^32: 4294967301 microseconds become 5.
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(micros)));
}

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

void fill_probe(uint8_t* buffer) {
    store_le32(buffer, PROBE_MAGIC);
    store_le32(buffer + 4, clock_micros());
}

probe_datagram read_probe(const uint8_t* payload) {
    probe_datagram datagram;
    datagram.magic = load_le32(payload);
    datagram.sent_us = load_le32(payload + 4);
    return datagram;
}
