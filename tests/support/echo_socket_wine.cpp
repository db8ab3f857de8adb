// The test echo responder's sockets in a 32-bit Windows process under Wine:
// the Linux kernel's own sockets, through the i386 system call interface
// (socketcall), so that a socket bound to 127.0.0.2 answers from 127.0.0.2.
// Chosen by echo_socket_win32.cpp when it finds Wine.
#if defined(__i386__)

#include "echo_socket.h"

#include <winsock2.h>

namespace {

const long LINUX_CLOSE = 6;
const long LINUX_POLL = 168;
const long LINUX_SOCKETCALL = 102;
const long SOCKETCALL_SOCKET = 1;
const long SOCKETCALL_BIND = 2;
const long SOCKETCALL_GETSOCKNAME = 6;
const long SOCKETCALL_SENDTO = 11;
const long SOCKETCALL_RECVFROM = 12;
const long LINUX_AF_INET = 2;
const long LINUX_SOCK_DGRAM = 2;
const long LINUX_EINTR = 4;
const long LINUX_MSG_DONTWAIT = 0x40;
const short LINUX_POLLIN = 1;

// The kernel's struct sockaddr_in.
struct linux_sockaddr_in {
    uint16_t family;
    uint16_t port;    // network order
    uint32_t address; // network order
    uint8_t zero[8];
};

struct linux_pollfd {
    int fd;
    short events;
    short revents;
};

// Returns the result, or minus the error number.
long linux_call(long number, long a, long b, long c) {
    long result;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}

long linux_socketcall(long call, long* arguments) {
    return linux_call(LINUX_SOCKETCALL, call, reinterpret_cast<long>(arguments), 0);
}

linux_sockaddr_in to_sockaddr(const echo_address& where) {
    linux_sockaddr_in address = {};
    address.family = LINUX_AF_INET;
    address.port = where.port;
    address.address = where.address;
    return address;
}

// Linux sockets need no start-up, but Windows Sockets is started all the
// same, as the Windows Sockets backend does: a process whose responder keeps
// it started sees no start-up and clean-up of its own (threads, handles)
// inside each run of the library.
bool wine_start() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void wine_stop() {
    WSACleanup();
}

uintptr_t wine_open() {
    long arguments[3] = {LINUX_AF_INET, LINUX_SOCK_DGRAM, 0};
    long fd = linux_socketcall(SOCKETCALL_SOCKET, arguments);
    return fd < 0 ? NO_ECHO_SOCKET : static_cast<uintptr_t>(fd);
}

void wine_close(uintptr_t sock) {
    linux_call(LINUX_CLOSE, static_cast<long>(sock), 0, 0);
}

bool wine_bind(uintptr_t sock, const echo_address& local) {
    linux_sockaddr_in address = to_sockaddr(local);
    long arguments[3] = {static_cast<long>(sock), reinterpret_cast<long>(&address),
                         sizeof(address)};
    return linux_socketcall(SOCKETCALL_BIND, arguments) == 0;
}

bool wine_local_port(uintptr_t sock, uint16_t* port) {
    linux_sockaddr_in local = {};
    long length = sizeof(local);
    long arguments[3] = {static_cast<long>(sock), reinterpret_cast<long>(&local),
                         reinterpret_cast<long>(&length)};
    if (linux_socketcall(SOCKETCALL_GETSOCKNAME, arguments) != 0) {
        return false;
    }
    // i386 is little-endian: network order is swapped.
    *port = static_cast<uint16_t>(local.port >> 8 | local.port << 8);
    return true;
}

int wine_wait_readable(uintptr_t sock, int64_t timeout_us) {
    linux_pollfd watched = {static_cast<int>(sock), LINUX_POLLIN, 0};
    long ready = linux_call(LINUX_POLL, reinterpret_cast<long>(&watched), 1,
                            static_cast<long>((timeout_us + 999) / 1000));
    if (ready < 0) {
        return ready == -LINUX_EINTR ? 0 : -1;
    }
    return ready > 0 ? 1 : 0;
}

int wine_receive(uintptr_t sock, uint8_t* data, int size, echo_address* from) {
    linux_sockaddr_in source = {};
    long length = sizeof(source);
    long arguments[6] = {
        static_cast<long>(sock), reinterpret_cast<long>(data),    size,
        LINUX_MSG_DONTWAIT,      reinterpret_cast<long>(&source), reinterpret_cast<long>(&length)};
    long received = linux_socketcall(SOCKETCALL_RECVFROM, arguments);
    if (received < 0) {
        return -1;
    }
    from->address = source.address;
    from->port = source.port;
    return static_cast<int>(received);
}

bool wine_send(uintptr_t sock, const uint8_t* data, int size, const echo_address& to) {
    linux_sockaddr_in destination = to_sockaddr(to);
    long arguments[6] = {static_cast<long>(sock),
                         reinterpret_cast<long>(data),
                         size,
                         0,
                         reinterpret_cast<long>(&destination),
                         sizeof(destination)};
    return linux_socketcall(SOCKETCALL_SENDTO, arguments) == size;
}

} // namespace

const echo_socket_backend wine_linux_sockets = {
    wine_start,      wine_stop,          wine_open,    wine_close, wine_bind,
    wine_local_port, wine_wait_readable, wine_receive, wine_send,
};

#endif
