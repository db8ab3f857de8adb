// BSD sockets with poll(), CLOCK_MONOTONIC and signals.
#if !defined(_WIN32)

#include "echo_net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace echo::net {

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    g_stop = 1;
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

} // namespace

bool start(std::string*) {
    // A reply to a vanished peer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void stop() {}

socket_id open_udp(const endpoint& local, endpoint* bound, std::string* error) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return no_socket;
    }
    int on = 1;
    if (local.address == INADDR_ANY) {
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    // Room for bursts of the largest datagrams; the system may cap it lower.
    int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in address = to_sockaddr(local);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = "bind " + format_endpoint(local) + ": " + std::strerror(errno);
        ::close(fd);
        return no_socket;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *bound = from_sockaddr(address);
    return fd;
}

void close_udp(socket_id socket) {
    ::close(static_cast<int>(socket));
}

receive_status receive(socket_id socket, uint8_t* buffer, size_t capacity, size_t* length,
                       endpoint* from, endpoint* to) {
    sockaddr_in source = {};
    iovec part = {buffer, capacity};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message = {};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(static_cast<int>(socket), &message, 0);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return receive_status::empty;
        }
        // ICMP errors of earlier sends may surface here; they are not ours to end on.
        return receive_status::failed;
    }
    *from = from_sockaddr(source);
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
         item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(item), sizeof info);
            to->address = ntohl(info.ipi_addr.s_addr);
        }
    }
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        return receive_status::truncated;
    }
    *length = static_cast<size_t>(got);
    return receive_status::datagram;
}

bool send(socket_id socket, const uint8_t* data, size_t length, const endpoint& to,
          const endpoint& from) {
    sockaddr_in target = to_sockaddr(to);
    iovec part = {const_cast<uint8_t*>(data), length};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message = {};
    message.msg_name = &target;
    message.msg_namelen = sizeof target;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (from.address != INADDR_ANY) {
        // Harmless on a socket bound to that address; decisive on a wildcard one.
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* item = CMSG_FIRSTHDR(&message);
        item->cmsg_level = IPPROTO_IP;
        item->cmsg_type = IP_PKTINFO;
        item->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info = {};
        info.ipi_spec_dst.s_addr = htonl(from.address);
        std::memcpy(CMSG_DATA(item), &info, sizeof info);
    }
    for (;;) {
        ssize_t sent = ::sendmsg(static_cast<int>(socket), &message, 0);
        if (sent >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

bool wait_readable(const socket_id* sockets, size_t count, bool* ready, int timeout_ms) {
    std::vector<pollfd> waits(count);
    for (size_t i = 0; i < count; ++i) {
        waits[i].fd = static_cast<int>(sockets[i]);
        waits[i].events = POLLIN;
        ready[i] = false;
    }
    int result = ::poll(waits.data(), waits.size(), timeout_ms);
    if (result < 0) {
        return errno == EINTR;
    }
    for (size_t i = 0; i < count; ++i) {
        ready[i] = (waits[i].revents & (POLLIN | POLLERR)) != 0;
    }
    return true;
}

uint64_t now_us() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void install_stop_handler() {
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: poll() returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

bool stop_requested() {
    return g_stop != 0;
}

} // namespace echo::net

#endif
