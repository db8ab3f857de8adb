#include "decision/echo_screen.h"

#include <algorithm>
#include <cstring>

namespace echo {

namespace {

template <typename T> bool contains(const std::vector<T>& values, const T& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// The same address bytes, whatever the link: a link-local source that is
// one of ours on any link is taken for ours (the safe side), and the system
// may report a datagram looped back locally on the loopback's link.
bool same_bytes(const ip_address& a, const ip_address& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// ::1 is IPv6's only loopback address, so a local client of ::1 has no
// other address to send from (IPv4 clients have the rest of 127.0.0.0/8),
// and the system takes ::1 as a source only from this host. A wildcard
// socket that cannot tell the destination (Windows) sees such a client
// sending to ::. Every other check still applies to it.
bool ipv6_loopback_client(const endpoint& from, const endpoint& to) {
    ip_address loopback = ipv6_any();
    loopback.bytes[15] = 1;
    return from.address == loopback && (to.address == loopback || to.address == ipv6_any());
}

} // namespace

bool is_loop_port(uint16_t port) {
    switch (port) {
    case 0:  // no real sender
    case 7:  // echo
    case 9:  // discard
    case 13: // daytime
    case 17: // quote of the day
    case 19: // chargen
    case 37: // time
    // Above 1024, services that answer any datagram they are sent, so that
    // a forged source there makes them talk back at length.
    case 1900:  // SSDP
    case 3702:  // WS-Discovery
    case 5353:  // multicast DNS
    case 5683:  // CoAP
    case 11211: // memcached
        return true;
    default:
        return false;
    }
}

drop_reason screen(const screen_rules& rules, const endpoint& from, const endpoint& to,
                   size_t length) {
    if (length > rules.max_size) {
        return drop_reason::too_large;
    }
    // A wildcard socket whose destination is unknown reports 0.0.0.0 (or
    // ::); that says nothing against the datagram.
    if (!is_wildcard(to.address) && !is_unicast(to.address, rules.interface_broadcasts)) {
        return drop_reason::not_unicast_destination;
    }
    if (is_ipv4(from.address) != is_ipv4(to.address) ||
        !is_unicast(from.address, rules.interface_broadcasts)) {
        return drop_reason::not_unicast_source;
    }
    if (!ipv6_loopback_client(from, to) &&
        (same_bytes(from.address, to.address) ||
         std::any_of(rules.own_addresses.begin(), rules.own_addresses.end(),
                     [&from](const ip_address& own) { return same_bytes(own, from.address); }))) {
        return drop_reason::own_address;
    }
    if (is_loop_port(from.port) || from.port < rules.min_source_port) {
        return drop_reason::low_port;
    }
    if (contains(rules.own_ports, from.port)) {
        return drop_reason::own_port;
    }
    if (!source_allowed(rules.allow, from.address)) {
        return drop_reason::not_allowed;
    }
    return drop_reason::none;
}

} // namespace echo
