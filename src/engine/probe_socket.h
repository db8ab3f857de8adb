// Datagrams on the probe socket of one run, whose family is the run's. An
// IPv4 run goes through the platform's IPv4 calls, exactly as the library
// has always made them; an IPv6 run through the family-general ones.
#ifndef SORVANE_ENGINE_PROBE_SOCKET_H
#define SORVANE_ENGINE_PROBE_SOCKET_H

#include "platform/platform.h"

#include <cstdint>

// Sends one datagram to `destination`, of the socket's family.
plat_send_result send_datagram(plat_socket sock, const void* data, int size,
                               const plat_address* destination);

// Receives one datagram from a socket of `family` (udp_receive's contract),
// with the system's arrival stamp when `arrival_stamps` is set
// (udp_receive_stamped's); *stamped is false otherwise.
plat_receive_status receive_datagram(plat_socket sock, uint16_t family, bool arrival_stamps,
                                     void* data, int size, int* length, plat_address* source,
                                     bool* stamped, int64_t* arrival_ticks);

#endif
