// What an endpoint's host text may be, and IPv4 literals read without the
// system.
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

// ASCII lower case, for names compared without case.
std::string lower_case(const char* text);

#endif
