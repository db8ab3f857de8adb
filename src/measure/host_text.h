// What an endpoint's host text may be, IPv4 literals read without the
// system, and both families' text forms. (The prober builds this file in
// without the platform layer.)
#ifndef SORVANE_MEASURE_HOST_TEXT_H
#define SORVANE_MEASURE_HOST_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

// A host text the measurement takes: not null, 1 to SORVANE_MAX_HOST_LENGTH
// bytes, printable ASCII without blanks (a name, a literal), and a port
// other than 0.
bool usable_endpoint(const char* host, uint16_t port);

// Four decimal parts 0-255 separated by dots, nothing else, as inet_ntoa
// writes them ("255.255.255.255" included, leading zeros refused). True and
// the address in network order, or false.
bool parse_dotted_quad(const char* text, uint32_t* address);

// "a.b.c.d" of a network-order address.
std::string dotted_text(uint32_t address);

// True for a text that can only be an IPv6 literal: it holds a colon, which
// no name or IPv4 text does.
bool looks_like_ipv6(const char* text);

// The text form of RFC 5952: lower-case hexadecimal without leading zeros,
// the longest run of two or more zero groups (the first of equal runs)
// written "::", an IPv4-mapped address as "::ffff:a.b.c.d"; "%zone" (the
// interface index) after it when scope_id is not 0.
std::string ipv6_text(const uint8_t* address6, uint32_t scope_id);

// ASCII lower case, for names compared without case.
std::string lower_case(const char* text);

#endif
