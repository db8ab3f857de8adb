// The test echo responder's sockets in a Windows process under Wine: the
// Linux kernel's own sockets, through its system call interface, so that a
// socket bound to 127.0.0.2 answers from 127.0.0.2. Chosen by
// echo_socket_win32.cpp when it finds Wine.
#if defined(__i386__) || defined(__x86_64__)

#include "echo_socket.h"

#include <winsock2.h>

namespace {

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

// The system calls the responder needs, each returning its result or minus
// the error number. i386 reaches the socket calls through socketcall (int
// 0x80); x86-64 has a system call for each (syscall). Wine runs Windows code
// on the Linux thread itself, so the kernel answers either directly.
#if defined(__i386__)

const long LINUX_CLOSE = 6;
const long LINUX_POLL = 168;
const long LINUX_SOCKETCALL = 102;
const long SOCKETCALL_SOCKET = 1;
const long SOCKETCALL_BIND = 2;
const long SOCKETCALL_GETSOCKNAME = 6;
const long SOCKETCALL_SENDTO = 11;
const long SOCKETCALL_RECVFROM = 12;

intptr_t linux_call(intptr_t number, intptr_t a, intptr_t b, intptr_t c) {
    intptr_t result;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}

intptr_t linux_socketcall(intptr_t call, const intptr_t* arguments, int count) {
    (void)count;
    return linux_call(LINUX_SOCKETCALL, call, reinterpret_cast<intptr_t>(arguments), 0);
}

#else

const intptr_t LINUX_CLOSE = 3;
const intptr_t LINUX_POLL = 7;
const intptr_t SOCKETCALL_SOCKET = 41;
const intptr_t SOCKETCALL_BIND = 49;
const intptr_t SOCKETCALL_GETSOCKNAME = 51;
const intptr_t SOCKETCALL_SENDTO = 44;
const intptr_t SOCKETCALL_RECVFROM = 45;

intptr_t linux_syscall(intptr_t number, const intptr_t* a) {
    intptr_t result;
    register intptr_t r10 __asm__("r10") = a[3];
    register intptr_t r8 __asm__("r8") = a[4];
    register intptr_t r9 __asm__("r9") = a[5];
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a[0]), "S"(a[1]), "d"(a[2]), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}

intptr_t linux_call(intptr_t number, intptr_t a, intptr_t b, intptr_t c) {
    const intptr_t arguments[6] = {a, b, c, 0, 0, 0};
    return linux_syscall(number, arguments);
}

// The socket call's own system call, its arguments as socketcall takes them.
intptr_t linux_socketcall(intptr_t call, const intptr_t* arguments, int count) {
    intptr_t all[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < count; ++i) {
        all[i] = arguments[i];
    }
    return linux_syscall(call, all);
}

#endif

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
    const intptr_t arguments[3] = {LINUX_AF_INET, LINUX_SOCK_DGRAM, 0};
    intptr_t fd = linux_socketcall(SOCKETCALL_SOCKET, arguments, 3);
    return fd < 0 ? NO_ECHO_SOCKET : static_cast<uintptr_t>(fd);
}

void wine_close(uintptr_t sock) {
    linux_call(LINUX_CLOSE, static_cast<intptr_t>(sock), 0, 0);
}

bool wine_bind(uintptr_t sock, const echo_address& local) {
    linux_sockaddr_in address = to_sockaddr(local);
    const intptr_t arguments[3] = {static_cast<intptr_t>(sock),
                                   reinterpret_cast<intptr_t>(&address), sizeof(address)};
    return linux_socketcall(SOCKETCALL_BIND, arguments, 3) == 0;
}

bool wine_local_port(uintptr_t sock, uint16_t* port) {
    linux_sockaddr_in local = {};
    int32_t length = sizeof(local); // the kernel's socklen_t
    const intptr_t arguments[3] = {static_cast<intptr_t>(sock), reinterpret_cast<intptr_t>(&local),
                                   reinterpret_cast<intptr_t>(&length)};
    if (linux_socketcall(SOCKETCALL_GETSOCKNAME, arguments, 3) != 0) {
        return false;
    }
    // x86 is little-endian: network order is swapped.
    *port = static_cast<uint16_t>(local.port >> 8 | local.port << 8);
    return true;
}

int wine_wait_readable(uintptr_t sock, int64_t timeout_us) {
    linux_pollfd watched = {static_cast<int>(sock), LINUX_POLLIN, 0};
    intptr_t ready = linux_call(LINUX_POLL, reinterpret_cast<intptr_t>(&watched), 1,
                                static_cast<intptr_t>((timeout_us + 999) / 1000));
    if (ready < 0) {
        return ready == -LINUX_EINTR ? 0 : -1;
    }
    return ready > 0 ? 1 : 0;
}

int wine_receive(uintptr_t sock, uint8_t* data, int size, echo_address* from) {
    linux_sockaddr_in source = {};
    int32_t length = sizeof(source);
    const intptr_t arguments[6] = {static_cast<intptr_t>(sock),
                                   reinterpret_cast<intptr_t>(data),
                                   size,
                                   LINUX_MSG_DONTWAIT,
                                   reinterpret_cast<intptr_t>(&source),
                                   reinterpret_cast<intptr_t>(&length)};
    intptr_t received = linux_socketcall(SOCKETCALL_RECVFROM, arguments, 6);
    if (received < 0) {
        return -1;
    }
    from->address = source.address;
    from->port = source.port;
    return static_cast<int>(received);
}

bool wine_send(uintptr_t sock, const uint8_t* data, int size, const echo_address& to) {
    linux_sockaddr_in destination = to_sockaddr(to);
    const intptr_t arguments[6] = {static_cast<intptr_t>(sock),
                                   reinterpret_cast<intptr_t>(data),
                                   size,
                                   0,
                                   reinterpret_cast<intptr_t>(&destination),
                                   sizeof(destination)};
    return linux_socketcall(SOCKETCALL_SENDTO, arguments, 6) == size;
}

} // namespace

const echo_socket_backend wine_linux_sockets = {
    wine_start,      wine_stop,          wine_open,    wine_close, wine_bind,
    wine_local_port, wine_wait_readable, wine_receive, wine_send,
};

#endif
