// The test echo responder's sockets on Windows: Windows Sockets and
// select(), or, under Wine, the Linux kernel's sockets.
#include "echo_socket.h"

#include <winsock2.h>
// windows.h must follow winsock2.h
#include <windows.h>

namespace {

sockaddr_in to_sockaddr(const echo_address& where) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = where.port;
    address.sin_addr.s_addr = where.address;
    return address;
}

bool winsock_start() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void winsock_stop() {
    WSACleanup();
}

uintptr_t winsock_open() {
    SOCKET sock = socket(AF_INET, SOCK_DGRAM, 0);
    return sock == INVALID_SOCKET ? NO_ECHO_SOCKET : static_cast<uintptr_t>(sock);
}

void winsock_close(uintptr_t sock) {
    closesocket(static_cast<SOCKET>(sock));
}

bool winsock_bind(uintptr_t sock, const echo_address& local) {
    sockaddr_in address = to_sockaddr(local);
    return bind(static_cast<SOCKET>(sock), reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) == 0;
}

bool winsock_local_port(uintptr_t sock, uint16_t* port) {
    sockaddr_in local = {};
    int length = sizeof(local);
    if (getsockname(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    *port = ntohs(local.sin_port);
    return true;
}

int winsock_wait_readable(uintptr_t sock, int64_t timeout_us) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(sock), &readable);
    timeval limit;
    limit.tv_sec = static_cast<long>(timeout_us / 1000000);
    limit.tv_usec = static_cast<long>(timeout_us % 1000000);
    int ready = select(0, &readable, nullptr, nullptr, &limit);
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

int winsock_receive(uintptr_t sock, uint8_t* data, int size, echo_address* from) {
    sockaddr_in source = {};
    int length = sizeof(source);
    int received = recvfrom(static_cast<SOCKET>(sock), reinterpret_cast<char*>(data), size, 0,
                            reinterpret_cast<sockaddr*>(&source), &length);
    if (received < 0) {
        return -1;
    }
    from->address = source.sin_addr.s_addr;
    from->port = source.sin_port;
    return received;
}

bool winsock_send(uintptr_t sock, const uint8_t* data, int size, const echo_address& to) {
    sockaddr_in destination = to_sockaddr(to);
    return sendto(static_cast<SOCKET>(sock), reinterpret_cast<const char*>(data), size, 0,
                  reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) == size;
}

const echo_socket_backend winsock_sockets = {
    winsock_start,      winsock_stop,          winsock_open,    winsock_close, winsock_bind,
    winsock_local_port, winsock_wait_readable, winsock_receive, winsock_send,
};

} // namespace

// Wine binds a UDP socket to any 127.x address other than 127.0.0.1 as the
// wildcard address, so its echoes would leave from 127.0.0.1 and match no
// target. Under Wine the responder therefore uses the Linux kernel's sockets
// underneath (reached through its system call interface); on Windows itself
// it uses Windows Sockets.
const echo_socket_backend& echo_sockets() {
#if defined(__i386__) || defined(__x86_64__)
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine ? wine_linux_sockets : winsock_sockets;
#else
    return winsock_sockets;
#endif
}
