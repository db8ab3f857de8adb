// How fast one socket can be read, through the library's own socket calls:
// the ceiling of a collector that drops junk as fast as it can. Under Wine
// every receive is a trip to the wineserver, and this is what bounds how
// much forged traffic a run there can absorb.
//
//   bench_receive_rate wait|receive [SECONDS]   (default 1)
//
// Binds an ephemeral port on 127.0.0.1-reachable wildcard, prints "port N",
// then counts the datagrams it reads in SECONDS from the first one and
// prints "MODE datagrams_per_second N". `wait` waits for readability before
// every receive, as the collector does; `receive` only receives (on
// Windows the socket is made non-blocking for that). bench/receive_rate.py
// floods it and prints the figure.
#include "engine/clock.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace {

int local_port(plat_socket sock) {
    sockaddr_in bound = {};
#if defined(_WIN32)
    int length = sizeof(bound);
    if (getsockname(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return -1;
    }
#else
    socklen_t length = sizeof(bound);
    if (getsockname(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return -1;
    }
#endif
    return ntohs(bound.sin_port);
}

bool make_nonblocking(plat_socket sock) {
#if defined(_WIN32)
    u_long on = 1;
    return ioctlsocket(static_cast<SOCKET>(sock), FIONBIO, &on) == 0;
#else
    (void)sock; // every receive of the platform layer is already non-blocking
    return true;
#endif
}

} // namespace

int main(int argc, char** argv) {
    bool wait = argc > 1 && std::strcmp(argv[1], "wait") == 0;
    bool receive = argc > 1 && std::strcmp(argv[1], "receive") == 0;
    double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
    if ((!wait && !receive) || seconds <= 0) {
        std::fprintf(stderr, "usage: bench_receive_rate wait|receive [SECONDS]\n");
        return 2;
    }
    if (g_platform.net_start(0x0202) != 0) {
        return 1;
    }
    plat_socket sock = g_platform.udp_open();
    if (sock == PLAT_INVALID_SOCKET || g_platform.udp_bind_any(sock) < 0 ||
        (receive && !make_nonblocking(sock))) {
        return 1;
    }
    g_platform.udp_grow_receive_buffer(sock, 4 << 20);
    std::printf("port %d\n", local_port(sock));
    std::fflush(stdout);

    const uint32_t limit_us = static_cast<uint32_t>(seconds * 1e6);
    long read = 0;
    uint32_t first_us = 0;
    for (;;) {
        int ready = wait ? g_platform.wait_readable(sock, 10000) : 1;
        uint32_t now_us = clock_micros();
        if (ready < 0) {
            return 1;
        }
        if (read > 0 && now_us - first_us > limit_us) {
            break;
        }
        if (ready == 0) {
            continue;
        }
        uint8_t data[8];
        int length = 0;
        ipv4_socket_address source = {};
        if (g_platform.udp_receive(sock, data, sizeof(data), &length, &source) !=
            PLAT_RECEIVE_FAILED) {
            if (read++ == 0) {
                first_us = now_us;
            }
        }
    }
    std::printf("%s datagrams_per_second %.0f\n", wait ? "wait" : "receive",
                static_cast<double>(read) / seconds);
    g_platform.udp_close(sock);
    g_platform.net_stop();
    return 0;
}
