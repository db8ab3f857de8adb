#include "echo_responder.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
// windows.h must follow winsock2.h
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

const uintptr_t NO_SOCKET = ~static_cast<uintptr_t>(0);

// Longer than any datagram the tests send, so nothing arrives cut short.
const int RECEIVE_BUFFER = 64;

// How long one wait for a datagram may last when nothing is scheduled; bounds
// how late the thread notices stop().
const int64_t IDLE_WAIT_US = 2000;

typedef std::chrono::steady_clock echo_clock;

#if defined(_WIN32)

// Wine binds a UDP socket to any 127.x address other than 127.0.0.1 as the
// wildcard address, so its echoes would leave from 127.0.0.1 and match no
// target. Under Wine the responder therefore uses sockets of the Linux kernel
// underneath, reached through the i386 socketcall interface; on Windows
// itself it uses Windows Sockets.
bool under_wine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

#if defined(__i386__)
const long LINUX_CLOSE = 6;
const long LINUX_POLL = 168;
const long LINUX_SOCKETCALL = 102;
const long SOCKETCALL_SOCKET = 1;
const long SOCKETCALL_BIND = 2;
const long SOCKETCALL_GETSOCKNAME = 6;
const long SOCKETCALL_SENDTO = 11;
const long SOCKETCALL_RECVFROM = 12;
const long LINUX_EINTR = 4;
const long LINUX_MSG_DONTWAIT = 0x40;

// Returns the result, or minus the error number.
long linux_call(long number, long a, long b, long c) {
    long result;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}

long linux_socketcall(long call, long* arguments) {
    return linux_call(LINUX_SOCKETCALL, call, reinterpret_cast<long>(arguments), 0);
}

struct linux_pollfd {
    int fd;
    short events;
    short revents;
};
#endif

bool native_sockets() {
#if defined(__i386__)
    return under_wine();
#else
    return false;
#endif
}

bool net_start() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void net_stop() {
    WSACleanup();
}

uintptr_t open_socket() {
#if defined(__i386__)
    if (native_sockets()) {
        long arguments[3] = {AF_INET, SOCK_DGRAM, 0};
        long fd = linux_socketcall(SOCKETCALL_SOCKET, arguments);
        return fd < 0 ? NO_SOCKET : static_cast<uintptr_t>(fd);
    }
#endif
    SOCKET sock = socket(AF_INET, SOCK_DGRAM, 0);
    return sock == INVALID_SOCKET ? NO_SOCKET : static_cast<uintptr_t>(sock);
}

void close_socket(uintptr_t sock) {
#if defined(__i386__)
    if (native_sockets()) {
        linux_call(LINUX_CLOSE, static_cast<long>(sock), 0, 0);
        return;
    }
#endif
    closesocket(static_cast<SOCKET>(sock));
}

int wait_readable(uintptr_t sock, int64_t timeout_us) {
#if defined(__i386__)
    if (native_sockets()) {
        linux_pollfd watched = {static_cast<int>(sock), 1 /* POLLIN */, 0};
        long ready = linux_call(LINUX_POLL, reinterpret_cast<long>(&watched), 1,
                                static_cast<long>((timeout_us + 999) / 1000));
        if (ready < 0) {
            return ready == -LINUX_EINTR ? 0 : -1;
        }
        return ready > 0 ? 1 : 0;
    }
#endif
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(sock), &readable);
    timeval limit;
    limit.tv_sec = static_cast<long>(timeout_us / 1000000);
    limit.tv_usec = static_cast<long>(timeout_us % 1000000);
    int ready = select(0, &readable, nullptr, nullptr, &limit);
    return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

int receive_from(uintptr_t sock, uint8_t* data, int size, sockaddr_in* from) {
#if defined(__i386__)
    if (native_sockets()) {
        long length = sizeof(*from);
        long arguments[6] = {
            static_cast<long>(sock), reinterpret_cast<long>(data), size,
            LINUX_MSG_DONTWAIT,      reinterpret_cast<long>(from), reinterpret_cast<long>(&length)};
        long received = linux_socketcall(SOCKETCALL_RECVFROM, arguments);
        return received < 0 ? -1 : static_cast<int>(received);
    }
#endif
    int length = sizeof(*from);
    return recvfrom(static_cast<SOCKET>(sock), reinterpret_cast<char*>(data), size, 0,
                    reinterpret_cast<sockaddr*>(from), &length);
}

bool send_to(uintptr_t sock, const uint8_t* data, int size, const sockaddr_in& to) {
#if defined(__i386__)
    if (native_sockets()) {
        long arguments[6] = {static_cast<long>(sock),
                             reinterpret_cast<long>(data),
                             size,
                             0,
                             reinterpret_cast<long>(&to),
                             sizeof(to)};
        return linux_socketcall(SOCKETCALL_SENDTO, arguments) == size;
    }
#endif
    return sendto(static_cast<SOCKET>(sock), reinterpret_cast<const char*>(data), size, 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == size;
}

bool local_port(uintptr_t sock, uint16_t* port) {
    sockaddr_in local = {};
#if defined(__i386__)
    if (native_sockets()) {
        long length = sizeof(local);
        long arguments[3] = {static_cast<long>(sock), reinterpret_cast<long>(&local),
                             reinterpret_cast<long>(&length)};
        if (linux_socketcall(SOCKETCALL_GETSOCKNAME, arguments) != 0) {
            return false;
        }
        *port = ntohs(local.sin_port);
        return true;
    }
#endif
    int length = sizeof(local);
    if (getsockname(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    *port = ntohs(local.sin_port);
    return true;
}

int bind_to(uintptr_t sock, const sockaddr_in& local) {
#if defined(__i386__)
    if (native_sockets()) {
        long arguments[3] = {static_cast<long>(sock), reinterpret_cast<long>(&local),
                             sizeof(local)};
        return linux_socketcall(SOCKETCALL_BIND, arguments) == 0 ? 0 : -1;
    }
#endif
    return bind(static_cast<SOCKET>(sock), reinterpret_cast<const sockaddr*>(&local),
                sizeof(local));
}

#else

bool net_start() {
    return true;
}

void net_stop() {}

uintptr_t open_socket() {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    return sock < 0 ? NO_SOCKET : static_cast<uintptr_t>(sock);
}

void close_socket(uintptr_t sock) {
    close(static_cast<int>(sock));
}

int wait_readable(uintptr_t sock, int64_t timeout_us) {
    pollfd watched = {};
    watched.fd = static_cast<int>(sock);
    watched.events = POLLIN;
    int ready = poll(&watched, 1, static_cast<int>((timeout_us + 999) / 1000));
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    return ready > 0 ? 1 : 0;
}

int receive_from(uintptr_t sock, uint8_t* data, int size, sockaddr_in* from) {
    socklen_t length = sizeof(*from);
    return static_cast<int>(recvfrom(static_cast<int>(sock), data, static_cast<size_t>(size),
                                     MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &length));
}

bool send_to(uintptr_t sock, const uint8_t* data, int size, const sockaddr_in& to) {
    return sendto(static_cast<int>(sock), data, static_cast<size_t>(size), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == size;
}

bool local_port(uintptr_t sock, uint16_t* port) {
    sockaddr_in local = {};
    socklen_t length = sizeof(local);
    if (getsockname(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    *port = ntohs(local.sin_port);
    return true;
}

int bind_to(uintptr_t sock, const sockaddr_in& local) {
    return bind(static_cast<int>(sock), reinterpret_cast<const sockaddr*>(&local), sizeof(local));
}

#endif

// Dotted IPv4 text to four bytes in wire order; false for anything else.
bool parse_dotted(const std::string& text, uint8_t bytes[4]) {
    unsigned parts[4];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &tail) != 4) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (parts[i] > 255) {
            return false;
        }
        bytes[i] = static_cast<uint8_t>(parts[i]);
    }
    return true;
}

// A socket bound to `address` port 0, and the port the system chose.
uintptr_t open_bound(const std::string& address, uint16_t* port, std::string* failure) {
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    uint8_t bytes[4];
    if (!parse_dotted(address, bytes)) {
        *failure = "not a dotted IPv4 address: " + address;
        return NO_SOCKET;
    }
    std::memcpy(&local.sin_addr, bytes, 4);
    uintptr_t sock = open_socket();
    if (sock == NO_SOCKET) {
        *failure = "no UDP socket";
        return NO_SOCKET;
    }
    if (bind_to(sock, local) != 0 || !local_port(sock, port)) {
        *failure = "cannot bind " + address;
        close_socket(sock);
        return NO_SOCKET;
    }
    return sock;
}

uint32_t next_random(uint32_t* state) {
    // xorshift32; a zero state would stay zero.
    uint32_t x = *state == 0 ? 0x9E3779B9u : *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

struct scheduled_echo {
    echo_clock::time_point due;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> shape_echo(const echo_behaviour& behaviour, const uint8_t* data, int length) {
    std::vector<uint8_t> echo(data, data + length);
    switch (behaviour.shape) {
    case echo_shape::unchanged:
        break;
    case echo_shape::short7:
        if (echo.size() > 7) {
            echo.resize(7);
        }
        break;
    case echo_shape::long12:
        if (echo.size() > 8) {
            echo.resize(8);
        }
        echo.insert(echo.end(), {0xA5, 0x5A, 0xC3, 0x3C});
        break;
    case echo_shape::altered_magic:
        if (!echo.empty()) {
            echo[0] = static_cast<uint8_t>(echo[0] ^ 0xFF);
        }
        break;
    case echo_shape::altered_stamp:
        if (echo.size() >= 8) {
            uint32_t stamp = static_cast<uint32_t>(echo[4]) | static_cast<uint32_t>(echo[5]) << 8 |
                             static_cast<uint32_t>(echo[6]) << 16 |
                             static_cast<uint32_t>(echo[7]) << 24;
            stamp -= behaviour.stamp_shift_us;
            for (int i = 0; i < 4; ++i) {
                echo[4 + i] = static_cast<uint8_t>(stamp >> (8 * i));
            }
        }
        break;
    }
    return echo;
}

} // namespace

echo_responder::echo_responder(const std::string& address, echo_behaviour behaviour)
    : address_(address), behaviour_(behaviour), socket_(NO_SOCKET), reply_socket_(NO_SOCKET) {
    if (!net_start()) {
        failure_ = "socket layer did not start";
        return;
    }
    net_started_ = true;
    socket_ = open_bound(address_, &port_, &failure_);
    if (socket_ == NO_SOCKET) {
        return;
    }
    reply_port_ = port_;
    if (behaviour_.other_port) {
        reply_socket_ = open_bound(address_, &reply_port_, &failure_);
        if (reply_socket_ == NO_SOCKET) {
            return;
        }
    }
    thread_ = std::thread(&echo_responder::serve, this);
}

echo_responder::~echo_responder() {
    stop();
}

void echo_responder::stop() {
    stopping_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    if (socket_ != NO_SOCKET) {
        close_socket(socket_);
        socket_ = NO_SOCKET;
    }
    if (reply_socket_ != NO_SOCKET) {
        close_socket(reply_socket_);
        reply_socket_ = NO_SOCKET;
    }
    if (net_started_) {
        net_stop();
        net_started_ = false;
    }
}

void echo_responder::serve() {
    const uintptr_t out = reply_socket_ != NO_SOCKET ? reply_socket_ : socket_;
    const auto delay = std::chrono::milliseconds(behaviour_.delay_ms);
    std::deque<scheduled_echo> scheduled; // in order of due time: the delay is constant
    uint32_t random_state = behaviour_.drop_seed;
    uint32_t count = 0;

    auto send_echo = [&](const scheduled_echo& echo) {
        int copies = behaviour_.duplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            if (send_to(out, echo.bytes.data(), static_cast<int>(echo.bytes.size()), echo.to)) {
                sent_.fetch_add(1);
            }
        }
    };

    while (!stopping_.load()) {
        echo_clock::time_point now = echo_clock::now();
        while (!scheduled.empty() && scheduled.front().due <= now) {
            send_echo(scheduled.front());
            scheduled.pop_front();
        }

        int64_t wait_us = IDLE_WAIT_US;
        if (!scheduled.empty()) {
            int64_t until_due =
                std::chrono::duration_cast<std::chrono::microseconds>(scheduled.front().due - now)
                    .count() +
                1;
            if (until_due < wait_us) {
                wait_us = until_due;
            }
        }
        int ready = wait_readable(socket_, wait_us);
        if (ready < 0) {
            break;
        }
        if (ready == 0) {
            continue;
        }
        echo_clock::time_point arrived = echo_clock::now();
        uint8_t data[RECEIVE_BUFFER];
        sockaddr_in from = {};
        int length = receive_from(socket_, data, sizeof(data), &from);
        if (length < 0) {
            continue; // e.g. a port-unreachable report on Windows
        }
        received_.fetch_add(1);
        ++count;

        // The generator advances for every datagram, so the fraction dropped
        // does not depend on drop_every.
        double draw = static_cast<double>(next_random(&random_state)) / 4294967296.0;
        bool drop = (behaviour_.drop_every != 0 && count % behaviour_.drop_every == 0) ||
                    draw < behaviour_.drop_fraction;
        if (drop) {
            dropped_.fetch_add(1);
            continue;
        }
        scheduled_echo echo{arrived + delay, from, shape_echo(behaviour_, data, length)};
        if (behaviour_.delay_ms == 0) {
            send_echo(echo);
        } else {
            scheduled.push_back(std::move(echo));
        }
    }
}

uint16_t closed_udp_port(const std::string& address) {
    if (!net_start()) {
        return 0;
    }
    uint16_t port = 0;
    std::string failure;
    uintptr_t sock = open_bound(address, &port, &failure);
    if (sock == NO_SOCKET) {
        port = 0;
    } else {
        close_socket(sock);
    }
    net_stop();
    return port;
}

uint32_t ipv4_network_order(const std::string& address) {
    uint8_t bytes[4];
    if (!parse_dotted(address, bytes)) {
        return 0xFFFFFFFFu;
    }
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}
