// The 8-byte probe on the wire: what a sender fills and an echo brings back.
#ifndef SORVANE_ENGINE_PROBE_DATAGRAM_H
#define SORVANE_ENGINE_PROBE_DATAGRAM_H

#include <cstdint>

const uint32_t PROBE_MAGIC = 6214;
const int32_t PROBES_PER_ROUND = 5;
const int PROBE_DATAGRAM_SIZE = 8;

// Wire format, both fields little-endian: magic, then the send stamp as it
// travels: the clock value plus the target's secret offset, modulo 2^32.
struct probe_datagram {
    uint32_t magic;
    uint32_t sent_us;
};

// Writes PROBE_MAGIC and then the current clock value plus `stamp_offset`,
// lowest byte first. Returns the clock value itself.
uint32_t fill_probe(uint8_t* buffer, uint32_t stamp_offset);

// Reads the little-endian datagram out of a payload buffer.
probe_datagram read_probe(const uint8_t* payload);

#endif
