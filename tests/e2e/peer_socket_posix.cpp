/*
 * Implements the peer sockets directly on the BSD socket calls, with the file descriptor carried
 * in the peer_socket handle. Addresses and ports are in host order at the interface and are
 * converted to network order just before a system call and back just after it. A peer is opened,
 * waited on with poll, read or written, and then closed by its owner.
 */
#if !defined(_WIN32)

#include "peer_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

uint32_t peer_address(const std::string& dotted) {
    in_addr parsed = {};
    return inet_pton(AF_INET, dotted.c_str(), &parsed) == 1 ? ntohl(parsed.s_addr) : 0;
}

bool peer_net_start() {
    return true;
}

void peer_net_stop() {}

peer_socket peer_open(uint32_t address, uint16_t* port) {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        return NO_PEER_SOCKET;
    }
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    socklen_t length = sizeof(local);
    // sin_port is still 0 here, which asks the system for a free port; getsockname then overwrites
    // local with the port it chose.
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        close(sock);
        return NO_PEER_SOCKET;
    }
    *port = ntohs(local.sin_port);
    return static_cast<peer_socket>(sock);
}

void peer_close(peer_socket sock) {
    close(static_cast<int>(sock));
}

int peer_wait(peer_socket sock, int timeout_ms) {
    pollfd watched = {};
    watched.fd = static_cast<int>(sock);
    watched.events = POLLIN;
    int ready = poll(&watched, 1, timeout_ms);
    // Any poll failure gives -1, including a wait interrupted by a signal.
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

int peer_receive(peer_socket sock, uint8_t* data, int size, peer_endpoint* from) {
    sockaddr_in source = {};
    socklen_t length = sizeof(source);
    ssize_t received = recvfrom(static_cast<int>(sock), data, static_cast<size_t>(size),
                                MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &length);
    // An empty datagram gives 0, which is a successful read; on -1, *from is left unwritten.
    if (received < 0) {
        return -1;
    }
    from->address = ntohl(source.sin_addr.s_addr);
    from->port = ntohs(source.sin_port);
    return static_cast<int>(received);
}

bool peer_send(peer_socket sock, const uint8_t* data, int size, const peer_endpoint& to) {
    sockaddr_in destination = {};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(to.address);
    destination.sin_port = htons(to.port);
    return sendto(static_cast<int>(sock), data, static_cast<size_t>(size), 0,
                  reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) == size;
}

#endif
