// The bound port of a test socket on POSIX.
#include "ipv6_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

uint16_t bound_port(plat_socket sock) {
    sockaddr_in6 local = {};
    socklen_t length = sizeof local;
    if (getsockname(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin6_port);
}
