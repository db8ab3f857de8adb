// BSD sockets with poll(), CLOCK_MONOTONIC, signals, getifaddrs() and the
// POSIX user switch.
#if !defined(_WIN32)

#include "echo_net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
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

// The IPv4 address in a sockaddr known to be AF_INET.
uint32_t ipv4_of(const sockaddr* generic) {
    sockaddr_in address;
    std::memcpy(&address, generic, sizeof address);
    return ntohl(address.sin_addr.s_addr);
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
    // Every socket learns each datagram's destination: a wildcard one to
    // reply from the address probed, all of them to refuse datagrams sent
    // to a broadcast or multicast address.
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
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
                       endpoint* from, endpoint* to, bool* to_group) {
    *to_group = false;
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
            // For a datagram delivered to a local unicast address the local
            // address to answer from is that address; for a broadcast or
            // multicast one it is the interface's.
            *to_group = info.ipi_spec_dst.s_addr != info.ipi_addr.s_addr;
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

std::vector<uint32_t> interface_broadcasts() {
    std::vector<uint32_t> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return found;
    }
    for (ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        uint32_t address = ipv4_of(item->ifa_addr);
        // The system treats the top of each subnet below /31 as its broadcast
        // address, whether or not one was configured.
        if (item->ifa_netmask != nullptr && item->ifa_netmask->sa_family == AF_INET) {
            uint32_t mask = ipv4_of(item->ifa_netmask);
            if (mask != 0xFFFFFFFFu && mask != 0xFFFFFFFEu) {
                found.push_back(address | ~mask);
            }
        }
        // With none configured, the list carries the interface's own address
        // here: that one is unicast.
        if ((item->ifa_flags & IFF_BROADCAST) != 0 && item->ifa_broadaddr != nullptr &&
            item->ifa_broadaddr->sa_family == AF_INET) {
            uint32_t broadcast = ipv4_of(item->ifa_broadaddr);
            if (broadcast != address) {
                found.push_back(broadcast);
            }
        }
    }
    freeifaddrs(list);
    return found;
}

bool switch_user(const std::string& name, std::string* error) {
    errno = 0;
    const passwd* user = getpwnam(name.c_str());
    if (user == nullptr) {
        *error = "--user " + name + ": no such user" +
                 (errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : "");
        return false;
    }
    uid_t uid = user->pw_uid;
    gid_t gid = user->pw_gid;
    // Groups first: after setuid() the process may no longer change them.
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        *error = "--user " + name + ": " + std::strerror(errno);
        return false;
    }
    gid_t groups[2];
    int count = getgroups(2, groups);
    bool groups_ok = count == 0 || (count == 1 && groups[0] == gid);
    bool identity_ok =
        getuid() == uid && geteuid() == uid && getgid() == gid && getegid() == gid && groups_ok;
    // An unprivileged user must not be able to become root again.
    bool irreversible = uid == 0 || (setuid(0) != 0 && seteuid(0) != 0);
    if (!identity_ok || !irreversible) {
        *error = "--user " + name + ": the switch did not hold";
        return false;
    }
    return true;
}

bool privileged() {
    return geteuid() == 0;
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
