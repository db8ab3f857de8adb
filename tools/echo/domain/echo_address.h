// IPv4 and IPv6 addresses, endpoints and CIDR blocks, and the classes of
// address the responder never answers. No system headers: an IPv4 address
// is a host-order number where the tool handles one as such, and every
// address is an ip_address in endpoints; only the socket layer converts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace echo {

// One address of either family. IPv6 bytes in network order; an IPv4
// address is held in its IPv4-mapped form (::ffff:a.b.c.d), so that an IPv4
// host is one value for every rule, whichever socket saw it. scope is the
// interface index of a link-local IPv6 address (0: none); two hosts on two
// links may share a link-local address, so it is part of the address.
struct ip_address {
    uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    uint32_t scope = 0;

    ip_address() = default;
    // A host-order IPv4 address; implicit, so that `endpoint{0x7F000001u, 7}`
    // names an IPv4 endpoint.
    ip_address(uint32_t ipv4);
};

bool operator==(const ip_address& a, const ip_address& b);
bool operator!=(const ip_address& a, const ip_address& b);

// Whether the address is an IPv4 one (held IPv4-mapped).
bool is_ipv4(const ip_address& address);
// The host-order IPv4 address; 0 for an IPv6 one.
uint32_t ipv4_of(const ip_address& address);
// 0.0.0.0 or ::, what a wildcard socket is bound to.
bool is_wildcard(const ip_address& address);
// The IPv6 wildcard, ::.
ip_address ipv6_any();

struct endpoint {
    ip_address address;
    uint16_t port = 0;
};

bool operator==(const endpoint& a, const endpoint& b);

// Strict dotted quad: four decimal parts 0..255 without leading zeros,
// nothing else. A leading zero is refused because inet_addr, and so the
// prober, reads "010" as octal 8.
bool parse_ipv4(const std::string& text, uint32_t* address);
bool parse_ipv4(const std::string& text, ip_address* address);
// IPv6 text as RFC 4291 writes it: eight groups of 1 to 4 hex digits, at
// most one "::" for a run of zero groups, optionally a dotted IPv4 address
// in place of the last two groups; no brackets, no scope.
bool parse_ipv6(const std::string& text, ip_address* address);
// Either family, as above; an IPv6 address may end in "%N", N the numeric
// scope (interface index).
bool parse_ip(const std::string& text, ip_address* address);
// Whether a part of dotted text starts with a 0 followed by more digits.
bool has_leading_zero(const std::string& text);
// Said after an address refused for a leading zero.
constexpr const char* leading_zero_note =
    " (a part with a leading 0: the prober reads it as octal, so write the value without it)";
std::string format_ipv4(uint32_t address);
// Dotted for IPv4; IPv6 in the short form of RFC 5952 (lower case, the
// longest run of two or more zero groups as "::"), with "%N" for a scope.
std::string format_ip(const ip_address& address);
// "192.0.2.1:7", "[2001:db8::1]:7".
std::string format_endpoint(const endpoint& where);

// The first `bits` bits of address, the rest zero (scope kept). For an
// IPv4 address, bits counts within its 32.
ip_address address_prefix(const ip_address& address, unsigned bits);

// The prefix by which one host's IPv6 addresses are counted together: a /64
// is one host's, which it may spread its datagrams over.
constexpr unsigned default_ipv6_prefix = 64;
// The key of a source's address in a per-address table: the whole IPv4
// address, or the IPv6 prefix of ipv6_prefix_bits; port 0.
endpoint address_key(const ip_address& address, unsigned ipv6_prefix_bits);

struct cidr {
    ip_address network; // host bits zero
    unsigned bits = 0;  // prefix length within the family: 0..32 or 0..128
};

// "A.B.C.D/N" (N 0..32), "IPV6/N" (N 0..128) or a bare address (/32,
// /128). Host bits set in the address are an error: "10.0.0.1/8" is more
// likely a typo than an intent. An IPv6 block never contains an IPv4
// address (::/0 is every IPv6 source), unless it is written in the
// IPv4-mapped range (::ffff:10.0.0.0/104 is 10.0.0.0/8).
bool parse_cidr(const std::string& text, cidr* block, std::string* error);
bool cidr_contains(const cidr& block, const ip_address& address);

// An empty list answers everyone.
bool source_allowed(const std::vector<cidr>& allow, const ip_address& address);

// Never one host, whatever the interfaces say. IPv4: multicast
// (224.0.0.0/4), the reserved block with the limited broadcast
// (240.0.0.0/4, 255.255.255.255 included), "this network" (0.0.0.0/8) and
// the loopback broadcast 127.255.255.255. IPv6: the unspecified address
// ::, multicast (ff00::/8), and the translated forms that carry an IPv4
// address (NAT64's 64:ff9b::/96, 6to4's 2002::/16) whose IPv4 address is
// one of those above: a translator would pass an echo on to them.
bool is_never_unicast(const ip_address& address);

// An address is one host unless it is never unicast or it is the broadcast
// address of one of the machine's interfaces (IPv4, host order).
bool is_unicast(const ip_address& address, const std::vector<uint32_t>& interface_broadcasts);

} // namespace echo
