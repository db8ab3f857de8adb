// The test echo responder's sockets on Linux: BSD sockets and poll().
#include "echo_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Address and port arrive in network order and are copied unswapped; an htons() here would reverse
// the port a second time.
sockaddr_in to_sockaddr(const echo_address& where) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = where.port;
    address.sin_addr.s_addr = where.address;
    return address;
}

// Linux sockets need no start-up, so this cannot fail and posix_stop() has nothing to undo.
bool posix_start() {
    return true;
}

void posix_stop() {}

uintptr_t posix_open() {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    // Descriptor 0 is valid, so only a negative result maps to NO_ECHO_SOCKET.
    return sock < 0 ? NO_ECHO_SOCKET : static_cast<uintptr_t>(sock);
}

void posix_close(uintptr_t sock) {
    close(static_cast<int>(sock));
}

bool posix_bind(uintptr_t sock, const echo_address& local) {
    sockaddr_in address = to_sockaddr(local);
    return bind(static_cast<int>(sock), reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) == 0;
}

bool posix_local_port(uintptr_t sock, uint16_t* port) {
    sockaddr_in local = {};
    socklen_t length = sizeof(local);
    // After a bind to port 0, this is how the port the system picked is learned.
    if (getsockname(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    *port = ntohs(local.sin_port);
    return true;
}

int posix_wait_readable(uintptr_t sock, int64_t timeout_us) {
    pollfd watched = {};
    watched.fd = static_cast<int>(sock);
    watched.events = POLLIN;
    // poll() counts in milliseconds, so the timeout is rounded up: 1 us gives 1 ms, 1001 us gives
    // 2 ms. Rounded down, a wait under 1 ms would become 0 and return at once, turning a waiting
    // loop into a busy one.
    int ready = poll(&watched, 1, static_cast<int>((timeout_us + 999) / 1000));
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    return ready > 0 ? 1 : 0;
}

int posix_receive(uintptr_t sock, uint8_t* data, int size, echo_address* from) {
    sockaddr_in source = {};
    socklen_t length = sizeof(source);
    // MSG_DONTWAIT keeps this from blocking when poll() reported a datagram that the kernel then
    // discarded. An empty datagram gives 0, which is not an error.
    ssize_t received = recvfrom(static_cast<int>(sock), data, static_cast<size_t>(size),
                                MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &length);
    if (received < 0) {
        return -1;
    }
    from->address = source.sin_addr.s_addr;
    from->port = source.sin_port;
    return static_cast<int>(received);
}

bool posix_send(uintptr_t sock, const uint8_t* data, int size, const echo_address& to) {
    sockaddr_in destination = to_sockaddr(to);
    return sendto(static_cast<int>(sock), data, static_cast<size_t>(size), 0,
                  reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) == size;
}

const echo_socket_backend posix_sockets = {
    posix_start,      posix_stop,          posix_open,    posix_close, posix_bind,
    posix_local_port, posix_wait_readable, posix_receive, posix_send,
};

} // namespace

const echo_socket_backend& echo_sockets() {
    return posix_sockets;
}
