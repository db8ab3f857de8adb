// Which datagrams the responder answers at all, before any budget: the
// checks that need nothing but the datagram's addresses, ports and size.
#pragma once

#include "decision/echo_drop_reason.h"
#include "domain/echo_address.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace echo {

// Source ports of services that answer anything (echo, discard, daytime,
// quote of the day, chargen, time; SSDP, WS-Discovery, multicast DNS, CoAP,
// memcached above 1024), and 0, which no real sender uses. Never answered,
// whatever --min-source-port says.
bool is_loop_port(uint16_t port);

struct screen_rules {
    size_t max_size = 0;
    uint16_t min_source_port = 1024;
    std::vector<uint16_t> own_ports;            // every port this process listens on
    std::vector<ip_address> own_addresses;      // every specific address it listens on
    std::vector<uint32_t> interface_broadcasts; // IPv4, host order
    std::vector<cidr> allow;
};

// `to` is the address the datagram was sent to (the listener's own when the
// system cannot tell), `from` its source. A source of the other family
// than `to` (an IPv4-mapped source on an IPv6-only socket) is forged, not
// one host: not-unicast-source. A source that is the destination or one
// of the listen addresses is own-address, except ::1 sending to ::1 or to
// an unknown destination (the one IPv6 loopback address). drop_reason::none when it passes;
// otherwise too-large, not-unicast-destination, not-unicast-source,
// own-address, low-port, own-port or not-allowed.
drop_reason screen(const screen_rules& rules, const endpoint& from, const endpoint& to,
                   size_t length);

} // namespace echo
