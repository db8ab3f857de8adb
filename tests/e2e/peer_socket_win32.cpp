// Windows Sockets, except under Wine. Wine binds a UDP socket to any 127.x
// address other than 127.0.0.1 as the wildcard address, so what it sends
// leaves from 127.0.0.1. Under Wine the peers therefore use the sockets of
// the Linux kernel underneath, reached through the i386 socketcall
// interface, so that each one sends from its own address as on Windows.
#if defined(_WIN32)

#include "peer_socket.h"

#include <winsock2.h>

#include <windows.h>

#include <cstdio>

namespace {

// Wine's ntdll exports wine_get_version and the Windows one does not. The answer is worked out
// once and kept.
bool under_wine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

#if defined(__i386__)
// These numbers belong to the i386 system call table; other architectures number their calls
// differently, hence the guard around the block.
const long LINUX_CLOSE = 6;
const long LINUX_POLL = 168;
const long LINUX_SOCKETCALL = 102;
const long SOCKETCALL_SOCKET = 1;
const long SOCKETCALL_BIND = 2;
const long SOCKETCALL_GETSOCKNAME = 6;
const long SOCKETCALL_SENDTO = 11;
const long SOCKETCALL_RECVFROM = 12;
const long LINUX_MSG_DONTWAIT = 0x40;

// The result, or minus the error number.
long linux_call(long number, long a, long b, long c) {
    long result;
    // The kernel takes the call number in eax and the arguments in ebx, ecx and edx, and returns
    // in eax. The memory clobber is needed because it reads and writes buffers through pointers
    // the compiler sees only as integers.
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}

// socketcall takes a sub-call number and the address of an array of longs, so each caller lays out
// the real arguments in memory, in the order of the matching socket function.
long linux_socketcall(long call, long* arguments) {
    return linux_call(LINUX_SOCKETCALL, call, reinterpret_cast<long>(arguments), 0);
}

// Passed straight to the kernel, so the layout must stay that of its pollfd: 4 + 2 + 2 = 8 bytes.
struct linux_pollfd {
    int fd;
    short events;
    short revents;
};

bool linux_sockets() {
    return under_wine();
}
#else
// Without the i386 call path Winsock is used everywhere, under Wine too.
bool linux_sockets() {
    return false;
}
#endif

sockaddr_in socket_address(uint32_t address, uint16_t port) {
    sockaddr_in out = {};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(address);
    out.sin_port = htons(port);
    return out;
}

} // namespace

uint32_t peer_address(const std::string& dotted) {
    unsigned parts[4];
    char tail = 0;
    if (std::sscanf(dotted.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &tail) != 4) {
        return 0;
    }
    uint32_t address = 0;
    for (unsigned part : parts) {
        // A larger part would spill into the octet before it when shifted in.
        if (part > 255) {
            return 0;
        }
        address = address << 8 | part;
    }
    return address;
}

// Winsock needs this before any socket call, and each successful start is paired with one
// peer_net_stop.
bool peer_net_start() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void peer_net_stop() {
    WSACleanup();
}

peer_socket peer_open(uint32_t address, uint16_t* port) {
    sockaddr_in local = socket_address(address, 0);
#if defined(__i386__)
    if (linux_sockets()) {
        // AF_INET, SOCK_DGRAM and the layout of sockaddr_in are the same in Winsock and Linux, so
        // the Windows definitions can be handed to the kernel.
        long open_arguments[3] = {AF_INET, SOCK_DGRAM, 0};
        long fd = linux_socketcall(SOCKETCALL_SOCKET, open_arguments);
        // Raw calls return minus the error number instead of setting errno; 0 would be a valid
        // descriptor.
        if (fd < 0) {
            return NO_PEER_SOCKET;
        }
        // A long is 4 bytes on i386, the size of the length the kernel reads and writes back
        // through this address.
        long length = sizeof(local);
        long bind_arguments[3] = {fd, reinterpret_cast<long>(&local), sizeof(local)};
        long name_arguments[3] = {fd, reinterpret_cast<long>(&local),
                                  reinterpret_cast<long>(&length)};
        if (linux_socketcall(SOCKETCALL_BIND, bind_arguments) != 0 ||
            linux_socketcall(SOCKETCALL_GETSOCKNAME, name_arguments) != 0) {
            linux_call(LINUX_CLOSE, fd, 0, 0);
            return NO_PEER_SOCKET;
        }
        *port = ntohs(local.sin_port);
        return static_cast<peer_socket>(fd);
    }
#endif
    SOCKET sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock == INVALID_SOCKET) {
        return NO_PEER_SOCKET;
    }
    int length = sizeof(local);
    // Port 0 in local lets the system choose, and getsockname reads the choice back into local.
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        closesocket(sock);
        return NO_PEER_SOCKET;
    }
    *port = ntohs(local.sin_port);
    return static_cast<peer_socket>(sock);
}

void peer_close(peer_socket sock) {
#if defined(__i386__)
    // A kernel descriptor means nothing to closesocket. linux_sockets() gives the same answer for
    // the whole process, so a handle is always used by the branch that opened it.
    if (linux_sockets()) {
        linux_call(LINUX_CLOSE, static_cast<long>(sock), 0, 0);
        return;
    }
#endif
    closesocket(static_cast<SOCKET>(sock));
}

int peer_wait(peer_socket sock, int timeout_ms) {
#if defined(__i386__)
    if (linux_sockets()) {
        linux_pollfd watched = {static_cast<int>(sock), 1 /* POLLIN */, 0};
        long ready = linux_call(LINUX_POLL, reinterpret_cast<long>(&watched), 1, timeout_ms);
        // A wait cut short by a signal counts as not readable, so 0 can come back before
        // timeout_ms has passed.
        return ready < 0 ? (ready == -4 /* EINTR */ ? 0 : -1) : (ready > 0 ? 1 : 0);
    }
#endif
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(sock), &readable);
    timeval limit;
    // 1500 ms becomes 1 s and 500000 us.
    limit.tv_sec = timeout_ms / 1000;
    limit.tv_usec = (timeout_ms % 1000) * 1000;
    // Winsock ignores the first argument, which elsewhere is the highest descriptor plus one.
    int ready = select(0, &readable, nullptr, nullptr, &limit);
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

int peer_receive(peer_socket sock, uint8_t* data, int size, peer_endpoint* from) {
    sockaddr_in source = {};
    int received = -1;
#if defined(__i386__)
    // The else before #endif takes the braced Winsock block as its body; on other architectures
    // that block stands alone and always runs.
    if (linux_sockets()) {
        long length = sizeof(source);
        long arguments[6] = {static_cast<long>(sock),
                             reinterpret_cast<long>(data),
                             size,
                             LINUX_MSG_DONTWAIT,
                             reinterpret_cast<long>(&source),
                             reinterpret_cast<long>(&length)};
        long got = linux_socketcall(SOCKETCALL_RECVFROM, arguments);
        received = got < 0 ? -1 : static_cast<int>(got);
    } else
#endif
    {
        int length = sizeof(source);
        // Winsock fails a datagram longer than size, giving -1, where the kernel call above
        // returns the first size bytes.
        received = recvfrom(static_cast<SOCKET>(sock), reinterpret_cast<char*>(data), size, 0,
                            reinterpret_cast<sockaddr*>(&source), &length);
    }
    if (received < 0) {
        return -1;
    }
    from->address = ntohl(source.sin_addr.s_addr);
    from->port = ntohs(source.sin_port);
    return received;
}

bool peer_send(peer_socket sock, const uint8_t* data, int size, const peer_endpoint& to) {
    sockaddr_in destination = socket_address(to.address, to.port);
#if defined(__i386__)
    if (linux_sockets()) {
        long arguments[6] = {static_cast<long>(sock),
                             reinterpret_cast<long>(data),
                             size,
                             0,
                             reinterpret_cast<long>(&destination),
                             sizeof(destination)};
        // An error is negative and so never equals size.
        return linux_socketcall(SOCKETCALL_SENDTO, arguments) == size;
    }
#endif
    return sendto(static_cast<SOCKET>(sock), reinterpret_cast<const char*>(data), size, 0,
                  reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) == size;
}

#endif
