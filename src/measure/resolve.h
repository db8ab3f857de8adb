// Host texts to IPv4 addresses: literals read at once, each distinct name
// looked up once, in a hosts file or through the system's resolver within a
// bound.
#ifndef SORVANE_MEASURE_RESOLVE_H
#define SORVANE_MEASURE_RESOLVE_H

#include <cstdint>
#include <vector>

struct host_lookup {
    bool found = false;     // address holds the host's IPv4 address
    bool ipv6_only = false; // not found: the name has IPv6 addresses only
    bool finished = true;   // false: the bound or a cancel came first
    uint32_t address = 0;   // network order
};

struct resolve_request {
    const char* hosts_file = nullptr; // instead of the system's resolver
    uint32_t timeout_ms = 0;          // bound on the look-ups together; 0: the default
    const volatile int32_t* cancel = nullptr;
};

// One entry per text, in order. A dotted-quad literal needs no look-up; a
// name is looked up (its first IPv4 address) and, failing that, read as the
// system reads an IPv4 text ("127.1"). The look-ups run on a thread of their
// own (the system's one after another, or the hosts file read once); the
// call returns when they are done, when
// the bound has passed (names not answered by then are not found), or within
// some 10 ms of a cancel (names not answered by then read finished = false,
// and *cancelled is set). A thread left looking up ends by itself later.
std::vector<host_lookup> resolve_hosts(const std::vector<const char*>& texts,
                                       const resolve_request& request, bool* cancelled);

#endif
