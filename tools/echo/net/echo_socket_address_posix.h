// The system's socket addresses of either family and the tool's endpoints,
// one to the other (POSIX): the UDP sockets and the metrics endpoint share
// them.
#pragma once

#if !defined(_WIN32)

#include "domain/echo_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace echo::net {

// A socket address of either family.
union socket_address {
    sockaddr generic;
    sockaddr_in v4;
    sockaddr_in6 v6;
    sockaddr_storage storage;
};

// The socket address of `where`, by its family; returns its length.
inline socklen_t to_sockaddr(const endpoint& where, socket_address* out) {
    *out = socket_address{};
    if (is_ipv4(where.address)) {
        out->v4.sin_family = AF_INET;
        out->v4.sin_addr.s_addr = htonl(ipv4_of(where.address));
        out->v4.sin_port = htons(where.port);
        return sizeof out->v4;
    }
    out->v6.sin6_family = AF_INET6;
    std::memcpy(out->v6.sin6_addr.s6_addr, where.address.bytes, 16);
    out->v6.sin6_scope_id = where.address.scope;
    out->v6.sin6_port = htons(where.port);
    return sizeof out->v6;
}

// An IPv6 socket's IPv4-mapped peer comes out as that IPv4 address.
inline endpoint from_sockaddr(const socket_address& address) {
    endpoint result;
    if (address.generic.sa_family == AF_INET6) {
        std::memcpy(result.address.bytes, address.v6.sin6_addr.s6_addr, 16);
        result.address.scope = address.v6.sin6_scope_id;
        result.port = ntohs(address.v6.sin6_port);
        return result;
    }
    result.address = ip_address(ntohl(address.v4.sin_addr.s_addr));
    result.port = ntohs(address.v4.sin_port);
    return result;
}

// Makes an IPv6 socket IPv6 only, as on every system: IPv4 has sockets of
// its own. Returns false (errno set) when the system refuses.
inline bool ipv6_only(int fd) {
    int on = 1;
    return setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
}

} // namespace echo::net

#endif
