// UDP sockets for the test peers that misbehave on purpose, bound to one
// loopback address each. One file per platform implements them:
// peer_socket_posix.cpp and peer_socket_win32.cpp.
#ifndef SORVANE_TESTS_E2E_PEER_SOCKET_H
#define SORVANE_TESTS_E2E_PEER_SOCKET_H

#include <cstdint>
#include <string>

typedef uintptr_t peer_socket;
const peer_socket NO_PEER_SOCKET = ~static_cast<peer_socket>(0);

// An IPv4 address and port, both in host order.
struct peer_endpoint {
    uint32_t address;
    uint16_t port;
};

// Dotted IPv4 text in host order; 0 for anything else.
uint32_t peer_address(const std::string& dotted);

bool peer_net_start();
void peer_net_stop();

// A socket bound to `address` (host order) and a port the system chooses,
// which *port receives; NO_PEER_SOCKET on failure.
peer_socket peer_open(uint32_t address, uint16_t* port);
void peer_close(peer_socket socket);

// 1 when readable within `timeout_ms`, 0 when not, -1 when the wait failed.
int peer_wait(peer_socket socket, int timeout_ms);
// One datagram, without blocking: its length, or -1 when none was read.
int peer_receive(peer_socket socket, uint8_t* data, int size, peer_endpoint* from);
bool peer_send(peer_socket socket, const uint8_t* data, int size, const peer_endpoint& to);

#endif
