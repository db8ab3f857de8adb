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

sockaddr_in to_sockaddr(const endpoint& where) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(where.address);
    address.sin_port = htons(where.port);
    return address;
}

endpoint from_sockaddr(const sockaddr_in& address) {
    return endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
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
    sockaddr_in self = to_sockaddr(asked);
    if (::sendto(s, marker, sizeof marker, 0, reinterpret_cast<const sockaddr*>(&self),
                 sizeof self) == SOCKET_ERROR) {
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
        sockaddr_in source = {};
        int source_length = sizeof source;
        int length =
            ::recvfrom(s, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&source), &source_length);
        if (length == static_cast<int>(sizeof marker) &&
            std::memcmp(got, marker, sizeof got) == 0 && ntohs(source.sin_port) == asked.port) {
            return ntohl(source.sin_addr.s_addr) == asked.address;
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
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        *error = error_text("socket", WSAGetLastError());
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
    sockaddr_in address = to_sockaddr(local);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = error_text(("bind " + format_endpoint(local)).c_str(), WSAGetLastError());
        closesocket(s);
        return no_socket;
    }
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    *bound = from_sockaddr(address);
    if (bound->address != INADDR_ANY && !bound_as_asked(s, *bound)) {
        bound->address = INADDR_ANY;
    }
    return static_cast<socket_id>(s);
}

void close_udp(socket_id socket) {
    closesocket(static_cast<SOCKET>(socket));
}

namespace {

// One datagram, or nothing (false) when none is waiting.
bool receive_one(SOCKET s, received_datagram* slot) {
    slot->to_group = false;
    sockaddr_in source = {};
    int source_length = sizeof source;
    int got = ::recvfrom(s, reinterpret_cast<char*>(slot->data), static_cast<int>(slot->capacity),
                         0, reinterpret_cast<sockaddr*>(&source), &source_length);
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
    sockaddr_in target = to_sockaddr(to);
    int sent = ::sendto(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(data),
                        static_cast<int>(length), 0, reinterpret_cast<const sockaddr*>(&target),
                        sizeof target);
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
