#include "engine/probe_socket.h"

#include <cstring>

plat_send_result send_datagram(plat_socket sock, const void* data, int size,
                               const plat_address* destination) {
    if (destination->family == PLAT_AF_INET6) {
        return g_platform.udp_send_to(sock, data, size, destination);
    }
    ipv4_socket_address ipv4 = {};
    ipv4.family = PLAT_AF_INET;
    ipv4.port = destination->port;
    ipv4.address = destination->address;
    return g_platform.udp_send(sock, data, size, &ipv4);
}

plat_receive_status receive_datagram(plat_socket sock, uint16_t family, bool arrival_stamps,
                                     void* data, int size, int* length, plat_address* source,
                                     bool* stamped, int64_t* arrival_ticks) {
    *stamped = false;
    if (family == PLAT_AF_INET6) {
        return arrival_stamps ? g_platform.udp_receive_stamped_from(sock, data, size, length,
                                                                    source, stamped, arrival_ticks)
                              : g_platform.udp_receive_from(sock, data, size, length, source);
    }
    ipv4_socket_address ipv4 = {};
    plat_receive_status received =
        arrival_stamps ? g_platform.udp_receive_stamped(sock, data, size, length, &ipv4, stamped,
                                                        arrival_ticks)
                       : g_platform.udp_receive(sock, data, size, length, &ipv4);
    if (received != PLAT_RECEIVE_FAILED) {
        std::memset(source, 0, sizeof *source);
        source->family = ipv4.family;
        source->port = ipv4.port;
        source->address = ipv4.address;
    }
    return received;
}
