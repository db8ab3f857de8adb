// Windows Sockets with select(), QueryPerformanceCounter, the console
// control handler and the interface list of SIO_GET_INTERFACE_LIST.
#if defined(_WIN32)

// select() waits on at most FD_SETSIZE sockets, 64 unless raised before the
// first Windows Sockets header; one socket per listen address.
#define FD_SETSIZE 1024

// Windows Sockets first: the standard headers may pull in windows.h.
#include <winsock2.h>
// (after winsock2.h)
#include <windows.h>
#include <ws2tcpip.h>

#include <mstcpip.h>

#include "net/echo_net.h"

#include <cstdio>
#include <cstring>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace echo::net {

namespace {

volatile LONG g_stop = 0;

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        InterlockedExchange(&g_stop, 1);
        return TRUE;
    default:
        return FALSE;
    }
}

// A socket address of either family.
union socket_address {
    sockaddr generic;
    sockaddr_in v4;
    sockaddr_in6 v6;
    SOCKADDR_STORAGE storage;
};

// The socket address of `where`, by its family; returns its length.
int to_sockaddr(const endpoint& where, socket_address* out) {
    *out = socket_address{};
    if (is_ipv4(where.address)) {
        out->v4.sin_family = AF_INET;
        out->v4.sin_addr.s_addr = htonl(ipv4_of(where.address));
        out->v4.sin_port = htons(where.port);
        return sizeof out->v4;
    }
    out->v6.sin6_family = AF_INET6;
    std::memcpy(out->v6.sin6_addr.s6_addr, where.address.bytes, 16);
    out->v6.sin6_scope_id = where.address.scope;
    out->v6.sin6_port = htons(where.port);
    return sizeof out->v6;
}

// An IPv6 socket's IPv4-mapped source comes out as that IPv4 address.
endpoint from_sockaddr(const socket_address& address) {
    endpoint result;
    if (address.generic.sa_family == AF_INET6) {
        std::memcpy(result.address.bytes, address.v6.sin6_addr.s6_addr, 16);
        result.address.scope = address.v6.sin6_scope_id;
        result.port = ntohs(address.v6.sin6_port);
        return result;
    }
    result.address = ip_address(ntohl(address.v4.sin_addr.s_addr));
    result.port = ntohs(address.v4.sin_port);
    return result;
}

std::string error_text(const char* what, int code) {
    return std::string(what) + ": Windows Sockets error " + std::to_string(code);
}

// Some systems bind the wildcard address when asked for a specific one
// (Wine with a loopback address other than 127.0.0.1) while getsockname
// still names the one asked for. A datagram the socket sends itself shows
// the address its echoes would leave from. Nothing back in time is no
// evidence either way.
bool bound_as_asked(SOCKET s, const endpoint& asked) {
    LARGE_INTEGER ticks;
    QueryPerformanceCounter(&ticks);
    char marker[24] = "sorvane-echo bind check";
    std::memcpy(marker, &ticks.QuadPart, sizeof ticks.QuadPart);
    socket_address self;
    const int self_length = to_sockaddr(asked, &self);
    if (::sendto(s, marker, sizeof marker, 0, &self.generic, self_length) == SOCKET_ERROR) {
        return true;
    }
    uint64_t deadline = now_us() + 500000;
    while (now_us() < deadline) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval limit = {0, 50000};
        if (::select(0, &readable, nullptr, nullptr, &limit) <= 0) {
            continue;
        }
        char got[sizeof marker];
        socket_address source = {};
        int source_length = sizeof source;
        int length = ::recvfrom(s, got, sizeof got, 0, &source.generic, &source_length);
        const endpoint sender = from_sockaddr(source);
        if (length == static_cast<int>(sizeof marker) &&
            std::memcmp(got, marker, sizeof got) == 0 && sender.port == asked.port) {
            return sender.address == asked.address;
        }
    }
    return true;
}

} // namespace

bool start(std::string* error) {
    WSADATA data;
    int code = WSAStartup(MAKEWORD(2, 2), &data);
    if (code != 0) {
        *error = error_text("WSAStartup", code);
        return false;
    }
    return true;
}

void stop() {
    WSACleanup();
}

socket_id open_udp(const endpoint& local, endpoint* bound, std::string* error) {
    const bool ipv6 = !is_ipv4(local.address);
    SOCKET s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        *error = error_text(("socket " + format_endpoint(local)).c_str(), WSAGetLastError());
        return no_socket;
    }
    // [::] is IPv6 only (the Windows default too, said here so that it holds).
    DWORD v6only = 1;
    if (ipv6 && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only),
                           sizeof v6only) != 0) {
        *error = error_text(("IPV6_V6ONLY " + format_endpoint(local)).c_str(), WSAGetLastError());
        closesocket(s);
        return no_socket;
    }
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    // Otherwise an ICMP port-unreachable for an earlier echo makes the next
    // receive fail with WSAECONNRESET.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    int buffer = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer), sizeof buffer);
    socket_address address;
    int length = to_sockaddr(local, &address);
    if (::bind(s, &address.generic, length) != 0) {
        *error = error_text(("bind " + format_endpoint(local)).c_str(), WSAGetLastError());
        closesocket(s);
        return no_socket;
    }
    length = sizeof address;
    getsockname(s, &address.generic, &length);
    *bound = from_sockaddr(address);
    if (!is_wildcard(bound->address) && !bound_as_asked(s, *bound)) {
        bound->address = ipv6 ? ipv6_any() : ip_address{};
    }
    return static_cast<socket_id>(s);
}

bool interface_index(const std::string& name, uint32_t* index, std::string* error) {
    (void)index;
    *error = "IPv6 scope %" + name + ": give the interface's number on Windows (fe80::1%12)";
    return false;
}

void close_udp(socket_id socket) {
    closesocket(static_cast<SOCKET>(socket));
}

namespace {

// One datagram, or nothing (false) when none is waiting.
bool receive_one(SOCKET s, received_datagram* slot) {
    slot->to_group = false;
    socket_address source = {};
    int source_length = sizeof source;
    int got = ::recvfrom(s, reinterpret_cast<char*>(slot->data), static_cast<int>(slot->capacity),
                         0, &source.generic, &source_length);
    if (got == SOCKET_ERROR) {
        switch (WSAGetLastError()) {
        case WSAEWOULDBLOCK:
        case WSAEINTR:
        case WSAECONNRESET:
            return false;
        case WSAEMSGSIZE:
            slot->from = from_sockaddr(source);
            slot->length = slot->capacity;
            slot->status = receive_status::truncated;
            return true;
        default:
            slot->status = receive_status::failed;
            return true;
        }
    }
    slot->from = from_sockaddr(source);
    slot->length = static_cast<size_t>(got);
    slot->status = receive_status::datagram;
    return true;
}

} // namespace

size_t receive_batch(socket_id socket, received_datagram* slots, size_t count) {
    count = count < max_batch ? count : max_batch;
    size_t got = 0;
    while (got < count && receive_one(static_cast<SOCKET>(socket), &slots[got])) {
        ++got;
    }
    return got;
}

bool send(socket_id socket, const uint8_t* data, size_t length, const endpoint& to,
          const endpoint&) {
    socket_address target;
    const int target_length = to_sockaddr(to, &target);
    int sent = ::sendto(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(data),
                        static_cast<int>(length), 0, &target.generic, target_length);
    return sent != SOCKET_ERROR;
}

void send_batch(socket_id socket, outgoing_datagram* items, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        items[i].sent = send(socket, items[i].data, items[i].length, items[i].to, items[i].from);
    }
}

size_t max_sockets() {
    return FD_SETSIZE;
}

bool wait_readable(const socket_id* sockets, size_t count, bool* ready, int timeout_ms) {
    if (count > FD_SETSIZE) {
        return false;
    }
    fd_set readable;
    FD_ZERO(&readable);
    for (size_t i = 0; i < count; ++i) {
        FD_SET(static_cast<SOCKET>(sockets[i]), &readable);
        ready[i] = false;
    }
    timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int result = ::select(0, &readable, nullptr, nullptr, &limit);
    if (result == SOCKET_ERROR) {
        return WSAGetLastError() == WSAEINTR;
    }
    for (size_t i = 0; i < count; ++i) {
        ready[i] = FD_ISSET(static_cast<SOCKET>(sockets[i]), &readable) != 0;
    }
    return true;
}

std::vector<uint32_t> interface_broadcasts() {
    std::vector<uint32_t> found;
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return found;
    }
    INTERFACE_INFO interfaces[64];
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, interfaces, sizeof interfaces, &returned,
                 nullptr, nullptr) == 0) {
        for (DWORD i = 0; i < returned / sizeof(INTERFACE_INFO); ++i) {
            if ((interfaces[i].iiFlags & IFF_BROADCAST) == 0) {
                continue;
            }
            // iiBroadcastAddress is documented as unreliable: derive it.
            uint32_t address = ntohl(interfaces[i].iiAddress.AddressIn.sin_addr.s_addr);
            uint32_t mask = ntohl(interfaces[i].iiNetmask.AddressIn.sin_addr.s_addr);
            found.push_back(address | ~mask);
        }
    }
    closesocket(s);
    return found;
}

bool switch_user(const std::string& name, std::string* error) {
    *error = "--user " + name + ": not supported on Windows (run it as a service account)";
    return false;
}

bool privileged() {
    return false;
}

uint64_t now_us() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER ticks;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&ticks);
    uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
    uint64_t t = static_cast<uint64_t>(ticks.QuadPart);
    // Whole seconds and the remainder apart, so the product cannot overflow.
    return t / f * 1000000u + t % f * 1000000u / f;
}

bool write_stdout(const std::string& text, uint64_t) {
    // A pipe here cannot be asked how much room it has; the console control
    // handler's caller ends the process a few seconds after a close anyway.
    bool whole = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && whole;
}

void install_stop_handler() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool take_report_request() {
    return false; // no signal asks for them on Windows
}

bool stop_requested() {
    return InterlockedCompareExchange(&g_stop, 0, 0) != 0;
}

} // namespace echo::net

#endif
