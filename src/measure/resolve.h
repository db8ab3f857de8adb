// Host texts to addresses: literals read at once, each distinct name looked
// up once, in a hosts file or through the system's resolver within a bound.
#ifndef SORVANE_MEASURE_RESOLVE_H
#define SORVANE_MEASURE_RESOLVE_H

#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <vector>

struct host_lookup {
    bool found = false;         // address holds the host's IPv4 address
    bool ipv6_only = false;     // not found: the name has IPv6 addresses only
    bool finished = true;       // false: the bound or a cancel came first
    bool literal = false;       // the text was an address, not a name
    uint32_t address = 0;       // network order
    bool found_ipv6 = false;    // address6 holds its IPv6 address
    plat_address address6 = {}; // family PLAT_AF_INET6, port 0
    std::string ipv6_text;      // a hosts file's first IPv6 entry, as written
};

struct resolve_request {
    const char* hosts_file = nullptr; // instead of the system's resolver
    uint32_t timeout_ms = 0;          // bound on the look-ups together; 0: the default
    const volatile int32_t* cancel = nullptr;
    uint32_t family = 0; // SORVANE_RESOLVE_*: which of a name's families to look for
};

// One entry per text, in order. A dotted-quad literal and an IPv6 literal
// (with an optional %zone, bracketed or not) need no look-up. A name is
// looked up for the families `family` asks for: its first IPv4 address
// (SORVANE_RESOLVE_IPV4), its first IPv6 one (_IPV6), both (_BOTH), or the
// IPv4 one and, only when it has none but has IPv6 addresses, the IPv6 one
// (_DEFAULT); a name with no IPv4 address is then, unless only IPv6 is
// asked for, read as the system reads an IPv4 text ("127.1"). The look-ups run on a thread of their
// own (the system's one after another, or the hosts file read once); the
// call returns when they are done, when
// the bound has passed (names not answered by then are not found), or within
// some 10 ms of a cancel (names not answered by then read finished = false,
// and *cancelled is set). A thread left looking up ends by itself later.
// An IPv6 literal, "2001:db8::7", "fe80::1%2", "fe80::1%eth0" (a zone name
// where the system reads one) or the same within brackets ("[::1]"), read
// numerically by the system: true and the address (port 0), or false.
bool parse_ipv6_literal(const char* text, plat_address* address);

std::vector<host_lookup> resolve_hosts(const std::vector<const char*>& texts,
                                       const resolve_request& request, bool* cancelled);

#endif
