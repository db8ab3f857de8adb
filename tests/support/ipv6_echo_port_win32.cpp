// The bound port of a test socket on Windows.
#include "ipv6_echo.h"

#include <winsock2.h>
#include <ws2tcpip.h>

uint16_t bound_port(plat_socket sock) {
    sockaddr_in6 local = {};
    int length = sizeof local;
    if (getsockname(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin6_port);
}
