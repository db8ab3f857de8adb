#include "bench_echo.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
typedef int socklen_t;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>

namespace {

// select() on mingw holds at most 64 sockets; a thread serves fewer.
const size_t SOCKETS_PER_THREAD = 32;
const int WAIT_MS = 50;

void close_socket(intptr_t sock) {
#if defined(_WIN32)
    closesocket(static_cast<SOCKET>(sock));
#else
    close(static_cast<int>(sock));
#endif
}

intptr_t open_bound(uint32_t address, uint16_t port, uint16_t* bound_port) {
    intptr_t sock = static_cast<intptr_t>(socket(AF_INET, SOCK_DGRAM, 0));
    if (sock < 0) {
        return -1;
    }
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons(port);
    if (bind(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        close_socket(sock);
        return -1;
    }
    socklen_t length = sizeof(local);
    getsockname(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&local), &length);
    *bound_port = ntohs(local.sin_port);
    return sock;
}

// Waits up to WAIT_MS for any of the sockets; ready[i] tells which.
bool wait_any(const intptr_t* sockets, size_t count, bool* ready) {
#if defined(_WIN32)
    fd_set readable;
    FD_ZERO(&readable);
    for (size_t i = 0; i < count; ++i) {
        FD_SET(static_cast<SOCKET>(sockets[i]), &readable);
    }
    timeval limit = {0, WAIT_MS * 1000};
    int n = select(0, &readable, nullptr, nullptr, &limit);
    for (size_t i = 0; i < count; ++i) {
        ready[i] = n > 0 && FD_ISSET(static_cast<SOCKET>(sockets[i]), &readable);
    }
    return n > 0;
#else
    std::vector<pollfd> watched(count);
    for (size_t i = 0; i < count; ++i) {
        watched[i].fd = static_cast<int>(sockets[i]);
        watched[i].events = POLLIN;
    }
    int n = poll(watched.data(), static_cast<nfds_t>(count), WAIT_MS);
    for (size_t i = 0; i < count; ++i) {
        ready[i] = n > 0 && (watched[i].revents & POLLIN) != 0;
    }
    return n > 0;
#endif
}

// One datagram back to its sender. On a wildcard socket the reply leaves from
// the address the datagram was sent to.
bool echo_one(intptr_t sock, bool wildcard) {
    char buffer[2048];
    sockaddr_in from = {};
#if defined(_WIN32)
    (void)wildcard;
    socklen_t length = sizeof(from);
    int got = recvfrom(static_cast<SOCKET>(sock), buffer, sizeof(buffer), 0,
                       reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) {
        return false;
    }
    sendto(static_cast<SOCKET>(sock), buffer, got, 0, reinterpret_cast<sockaddr*>(&from), length);
    return true;
#else
    iovec data = {buffer, sizeof(buffer)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message = {};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got = recvmsg(static_cast<int>(sock), &message, MSG_DONTWAIT);
    if (got < 0) {
        return false;
    }
    data.iov_len = static_cast<size_t>(got);
    if (!wildcard) {
        message.msg_control = nullptr;
        message.msg_controllen = 0;
    } else {
        for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
             item = CMSG_NXTHDR(&message, item)) {
            if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
                auto* info = reinterpret_cast<in_pktinfo*>(CMSG_DATA(item));
                info->ipi_spec_dst = info->ipi_addr;
                info->ipi_ifindex = 0;
            }
        }
    }
    message.msg_flags = 0;
    sendmsg(static_cast<int>(sock), &message, 0);
    return true;
#endif
}

} // namespace

bench_echo::bench_echo() {
#if defined(_WIN32)
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
}

bench_echo::~bench_echo() {
    stop();
    for (intptr_t sock : sockets_) {
        close_socket(sock);
    }
#if defined(_WIN32)
    WSACleanup();
#endif
}

uint16_t bench_echo::listen_on(const std::vector<std::string>& addresses, uint16_t port) {
    for (const std::string& text : addresses) {
        uint16_t bound = 0;
        intptr_t sock = open_bound(inet_addr(text.c_str()), port, &bound);
        if (sock < 0) {
            return 0;
        }
        sockets_.push_back(sock);
        port = bound;
    }
    return port;
}

uint16_t bench_echo::listen_any(uint16_t port) {
#if defined(_WIN32)
    (void)port;
    return 0;
#else
    intptr_t sock = open_bound(htonl(INADDR_ANY), port, &port);
    if (sock < 0) {
        return 0;
    }
    int on = 1;
    setsockopt(static_cast<int>(sock), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    // Room for a burst of a whole run's probes.
    int buffer = 8 << 20;
    setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    sockets_.push_back(sock);
    wildcard_ = true;
    return port;
#endif
}

void bench_echo::start() {
    for (size_t first = 0; first < sockets_.size(); first += SOCKETS_PER_THREAD) {
        size_t count = sockets_.size() - first;
        if (count > SOCKETS_PER_THREAD) {
            count = SOCKETS_PER_THREAD;
        }
        threads_.emplace_back([this, first, count] { serve(first, count); });
    }
}

void bench_echo::stop() {
    stopping_.store(true);
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
}

void bench_echo::serve(size_t first, size_t count) {
    bool ready[SOCKETS_PER_THREAD];
    while (!stopping_.load()) {
        if (!wait_any(&sockets_[first], count, ready)) {
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            // Drain each readable socket before waiting again.
            while (ready[i] && echo_one(sockets_[first + i], wildcard_)) {
                echoed_.fetch_add(1);
#if defined(_WIN32)
                break;
#endif
            }
        }
    }
}

std::string loopback_address(uint32_t index) {
    uint32_t host = 0x7F000002u + index;
    return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xFF) + "." +
           std::to_string((host >> 8) & 0xFF) + "." + std::to_string(host & 0xFF);
}
