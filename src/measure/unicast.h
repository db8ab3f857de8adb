// Which IPv4 addresses are one host: a probe to any other reaches a group, a
// whole network or nobody, and is never sent.
#ifndef SORVANE_MEASURE_UNICAST_H
#define SORVANE_MEASURE_UNICAST_H

#include <cstdint>
#include <vector>

// The SORVANE_REPORT_* reason bit for an address (network order) that is not
// one host, or 0 when it is: this network (0.0.0.0/8), multicast
// (224.0.0.0/4), the limited broadcast, the rest of the reserved block
// 240.0.0.0/4, the loopback broadcast 127.255.255.255, or the broadcast
// address of one of `interface_broadcasts`.
uint32_t not_unicast_reason(uint32_t address, const std::vector<uint32_t>& interface_broadcasts);

// The same for an IPv6 address (16 bytes, network order): multicast
// (ff00::/8), the unspecified address (::) or an IPv4-mapped one
// (::ffff:0:0/96, which an IPv6-only socket cannot reach).
uint32_t not_unicast_reason6(const uint8_t* address6);

// The machine's interfaces' broadcast addresses as they are now, through the
// platform layer; empty when they cannot be read.
std::vector<uint32_t> current_interface_broadcasts();

#endif
