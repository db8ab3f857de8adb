// IPv4 addresses, endpoints and CIDR blocks, and the classes of address the
// responder never answers. No system headers: addresses are in host byte
// order throughout the tool; only the socket layer converts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace echo {

struct endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

bool operator==(const endpoint& a, const endpoint& b);

// Strict dotted quad: four decimal parts 0..255 without leading zeros,
// nothing else. A leading zero is refused because inet_addr, and so the
// prober, reads "010" as octal 8.
bool parse_ipv4(const std::string& text, uint32_t* address);
// Whether a part of dotted text starts with a 0 followed by more digits.
bool has_leading_zero(const std::string& text);
// Said after an address refused for a leading zero.
constexpr const char* leading_zero_note =
    " (a part with a leading 0: the prober reads it as octal, so write the value without it)";
std::string format_ipv4(uint32_t address);
std::string format_endpoint(const endpoint& where);

struct cidr {
    uint32_t network = 0;
    uint32_t mask = 0;
};

// "A.B.C.D/N" or a bare address (/32). Host bits set in the address are an
// error: "10.0.0.1/8" is more likely a typo than an intent.
bool parse_cidr(const std::string& text, cidr* block, std::string* error);
bool cidr_contains(const cidr& block, uint32_t address);

// An empty list answers everyone.
bool source_allowed(const std::vector<cidr>& allow, uint32_t address);

// Multicast (224.0.0.0/4), the reserved block with the limited broadcast
// (240.0.0.0/4, 255.255.255.255 included), "this network" (0.0.0.0/8) and
// the loopback broadcast 127.255.255.255: addresses that are never one
// host, whatever the interfaces say.
bool is_never_unicast(uint32_t address);

// An address is one host unless it is never unicast or it is the broadcast
// address of one of the machine's interfaces.
bool is_unicast(uint32_t address, const std::vector<uint32_t>& interface_broadcasts);

} // namespace echo
