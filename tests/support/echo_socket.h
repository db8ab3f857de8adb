// The few socket operations the test echo responder and the hostile peers
// (tests/e2e/hostile_peer.cpp) need, as a table that one backend fills:
// echo_socket_posix.cpp on Linux, echo_socket_win32.cpp (Windows Sockets) on
// Windows, and echo_socket_wine.cpp (the Linux kernel's sockets, reached from
// a Windows process under Wine).
#ifndef SORVANE_TESTS_ECHO_SOCKET_H
#define SORVANE_TESTS_ECHO_SOCKET_H

#include <cstdint>

const uintptr_t NO_ECHO_SOCKET = ~static_cast<uintptr_t>(0);

// An IPv4 address and port, both in network order.
struct echo_address {
    uint32_t address;
    uint16_t port;
};

struct echo_socket_backend {
    // Starts the socket layer; false when it cannot. Every success is ended
    // by one stop().
    bool (*start)();
    void (*stop)();
    // An IPv4 datagram socket, or NO_ECHO_SOCKET.
    uintptr_t (*open)();
    void (*close)(uintptr_t sock);
    bool (*bind)(uintptr_t sock, const echo_address& local);
    // The port the socket is bound to, host order.
    bool (*local_port)(uintptr_t sock, uint16_t* port);
    // Waits at most `timeout_us` (rounded up to whole milliseconds where the
    // system counts in them). 1: readable; 0: the time ran out or the wait
    // was interrupted; -1: the wait failed.
    int (*wait_readable)(uintptr_t sock, int64_t timeout_us);
    // Receives one datagram without blocking: its byte count, or -1 when the
    // receive reported an error.
    int (*receive)(uintptr_t sock, uint8_t* data, int size, echo_address* from);
    // True when the whole datagram was sent.
    bool (*send)(uintptr_t sock, const uint8_t* data, int size, const echo_address& to);
};

// The backend for this process, chosen once.
const echo_socket_backend& echo_sockets();

#if defined(_WIN32) && (defined(__i386__) || defined(__x86_64__))
// Under Wine only: the Linux kernel's sockets (echo_socket_wine.cpp).
extern const echo_socket_backend wine_linux_sockets;
#endif

#endif
