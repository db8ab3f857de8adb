// IPv6 address texts, read in the forms RFC 4291 allows (with an optional
// %zone) and written in the recommended form of RFC 5952 by the library's
// writer (measure/host_text.h), without the system's functions, so that
// every platform reads and writes them alike. The library's reader needs
// its platform layer (a zone is an interface index there), which the
// prober does not build in: here a zone stays the text it was given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace probe {

using ipv6_bytes = std::array<uint8_t, 16>; // network order

// The longest zone an address text may carry.
constexpr size_t max_zone_length = 32;

// "::1", "2001:db8::7", "::ffff:192.0.2.1", "fe80::1%eth0". On success the
// address goes to *bytes and the zone, without its '%', to *zone (empty when
// there is none). A zone is 1 to 32 letters, digits, '.', '_' or '-'.
bool parse_ipv6_text(const std::string& text, ipv6_bytes* bytes, std::string* zone = nullptr);

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) written "::", and an
// IPv4-mapped address as ::ffff:a.b.c.d.
std::string ipv6_text(const ipv6_bytes& bytes);

// True for an IPv4-mapped address (::ffff:0:0/96); *ipv4 gets its IPv4
// address in network order.
bool ipv4_mapped(const ipv6_bytes& bytes, uint32_t* ipv4);

} // namespace probe
