// BSD sockets with poll(), CLOCK_MONOTONIC, signals, getifaddrs() and the
// POSIX user switch.
#if !defined(_WIN32)

#include "net/echo_net.h"
#include "net/echo_socket_address_posix.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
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

#include <algorithm>
#include <vector>

namespace echo::net {

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_report = 0;

void on_stop_signal(int) {
    g_stop = 1;
}

void on_report_signal(int) {
    g_report = 1;
}

// The IPv4 address in a sockaddr known to be AF_INET.
uint32_t sockaddr_ipv4(const sockaddr* generic) {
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
    const bool ipv6 = !is_ipv4(local.address);
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = "socket " + format_endpoint(local) + ": " + std::strerror(errno);
        return no_socket;
    }
    int on = 1;
    // [::] is IPv6 only, as on every system: IPv4 has listeners of its own.
    if (ipv6 && !ipv6_only(fd)) {
        *error = "IPV6_V6ONLY " + format_endpoint(local) + ": " + std::strerror(errno);
        ::close(fd);
        return no_socket;
    }
    // A wildcard socket learns each datagram's destination, to reply from
    // the address probed and to refuse datagrams sent to a broadcast or
    // multicast address; so does one bound to an address that is not one
    // host. A socket bound to a unicast address is sent nothing else (and
    // the control data would cost every datagram a little).
    if (!is_unicast(local.address, interface_broadcasts())) {
        if (ipv6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
        } else {
            setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        }
    }
    // Room for bursts of the largest datagrams; the system may cap it lower.
    int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    socket_address address;
    socklen_t length = to_sockaddr(local, &address);
    if (::bind(fd, &address.generic, length) != 0) {
        *error = "bind " + format_endpoint(local) + ": " + std::strerror(errno);
        ::close(fd);
        return no_socket;
    }
    length = sizeof address;
    getsockname(fd, &address.generic, &length);
    *bound = from_sockaddr(address);
    return fd;
}

bool interface_index(const std::string& name, uint32_t* index, std::string* error) {
    const unsigned found = if_nametoindex(name.c_str());
    if (found == 0) {
        *error = "no interface " + name + " for the IPv6 scope %" + name;
        return false;
    }
    *index = found;
    return true;
}

void close_udp(socket_id socket) {
    ::close(static_cast<int>(socket));
}

namespace {

// The control data of one datagram: its destination (IP_PKTINFO,
// IPV6_PKTINFO), room for either.
struct pktinfo_control {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in6_pktinfo))];
};

bool is_link_local(const uint8_t* bytes) {
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

void read_destination(msghdr* message, received_datagram* slot) {
    for (cmsghdr* item = CMSG_FIRSTHDR(message); item != nullptr;
         item = CMSG_NXTHDR(message, item)) {
        if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(item), sizeof info);
            slot->to.address = ip_address(ntohl(info.ipi_addr.s_addr));
            // For a datagram delivered to a local unicast address the local
            // address to answer from is that address; for a broadcast or
            // multicast one it is the interface's.
            slot->to_group = info.ipi_spec_dst.s_addr != info.ipi_addr.s_addr;
        } else if (item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(item), sizeof info);
            std::memcpy(slot->to.address.bytes, info.ipi6_addr.s6_addr, 16);
            // A link-local address is one only on the interface it came in on.
            slot->to.address.scope = is_link_local(info.ipi6_addr.s6_addr)
                                         ? static_cast<uint32_t>(info.ipi6_ifindex)
                                         : 0;
            // IPv6 has no broadcast: multicast is the one group address.
            slot->to_group = info.ipi6_addr.s6_addr[0] == 0xFF;
        }
    }
}

// Fills message to send `data` to `target`, from `from` when it names an
// address (harmless on a socket bound to it; decisive on a wildcard one).
void prepare_send(msghdr* message, socket_address* target, iovec* part, pktinfo_control* control,
                  const uint8_t* data, size_t length, const endpoint& to, const endpoint& from) {
    *part = iovec{const_cast<uint8_t*>(data), length};
    *message = msghdr{};
    message->msg_name = target;
    message->msg_namelen = to_sockaddr(to, target);
    message->msg_iov = part;
    message->msg_iovlen = 1;
    if (is_wildcard(from.address)) {
        return;
    }
    std::memset(control->bytes, 0, sizeof control->bytes);
    message->msg_control = control->bytes;
    cmsghdr* item = nullptr;
    if (is_ipv4(from.address)) {
        message->msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        item = CMSG_FIRSTHDR(message);
        item->cmsg_level = IPPROTO_IP;
        item->cmsg_type = IP_PKTINFO;
        item->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info = {};
        info.ipi_spec_dst.s_addr = htonl(ipv4_of(from.address));
        std::memcpy(CMSG_DATA(item), &info, sizeof info);
        return;
    }
    message->msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    item = CMSG_FIRSTHDR(message);
    item->cmsg_level = IPPROTO_IPV6;
    item->cmsg_type = IPV6_PKTINFO;
    item->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info = {};
    std::memcpy(info.ipi6_addr.s6_addr, from.address.bytes, 16);
    // No interface: the peer's scope, where it has one, chooses it (a
    // datagram looped back locally names the loopback here, which the
    // system would refuse beside the peer's link).
    info.ipi6_ifindex = 0;
    std::memcpy(CMSG_DATA(item), &info, sizeof info);
}

} // namespace

size_t receive_batch(socket_id socket, received_datagram* slots, size_t count) {
    count = std::min(count, max_batch);
    mmsghdr messages[max_batch];
    iovec parts[max_batch];
    socket_address sources[max_batch];
    pktinfo_control controls[max_batch];
    for (size_t i = 0; i < count; ++i) {
        parts[i] = iovec{slots[i].data, slots[i].capacity};
        messages[i] = mmsghdr{};
        msghdr& m = messages[i].msg_hdr;
        m.msg_name = &sources[i];
        m.msg_namelen = sizeof sources[i];
        m.msg_iov = &parts[i];
        m.msg_iovlen = 1;
        m.msg_control = controls[i].bytes;
        m.msg_controllen = sizeof controls[i].bytes;
    }
    int got = 0;
    do {
        got = ::recvmmsg(static_cast<int>(socket), messages, static_cast<unsigned>(count),
                         MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        // ICMP errors of earlier sends may surface here; they are not ours to end on.
        slots[0].status = receive_status::failed;
        return 1;
    }
    for (int i = 0; i < got; ++i) {
        received_datagram& slot = slots[i];
        msghdr& m = messages[i].msg_hdr;
        slot.from = from_sockaddr(sources[i]);
        slot.to_group = false;
        read_destination(&m, &slot);
        slot.length = messages[i].msg_len;
        slot.status =
            (m.msg_flags & MSG_TRUNC) != 0 ? receive_status::truncated : receive_status::datagram;
    }
    return static_cast<size_t>(got);
}

bool send(socket_id socket, const uint8_t* data, size_t length, const endpoint& to,
          const endpoint& from) {
    socket_address target;
    iovec part;
    pktinfo_control control;
    msghdr message;
    prepare_send(&message, &target, &part, &control, data, length, to, from);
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

void send_batch(socket_id socket, outgoing_datagram* items, size_t count) {
    mmsghdr messages[max_batch];
    iovec parts[max_batch];
    socket_address targets[max_batch];
    pktinfo_control controls[max_batch];
    size_t done = 0;
    while (done < count) {
        size_t n = std::min(count - done, max_batch);
        for (size_t i = 0; i < n; ++i) {
            const outgoing_datagram& item = items[done + i];
            messages[i] = mmsghdr{};
            prepare_send(&messages[i].msg_hdr, &targets[i], &parts[i], &controls[i], item.data,
                         item.length, item.to, item.from);
        }
        int sent = ::sendmmsg(static_cast<int>(socket), messages, static_cast<unsigned>(n), 0);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        size_t through = sent < 0 ? 0 : static_cast<size_t>(sent);
        for (size_t i = 0; i < through; ++i) {
            items[done + i].sent = true;
        }
        done += through;
        // The call stops at the first datagram it could not send.
        if (through < n) {
            items[done].sent = false;
            ++done;
        }
    }
}

size_t max_sockets() {
    return SIZE_MAX;
}

bool wait_readable(const socket_id* sockets, size_t count, bool* ready, int timeout_ms) {
    // Kept between calls: the wait runs once per batch.
    thread_local std::vector<pollfd> waits;
    waits.resize(count);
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
        uint32_t address = sockaddr_ipv4(item->ifa_addr);
        // The system treats the top of each subnet below /31 as its broadcast
        // address, whether or not one was configured.
        if (item->ifa_netmask != nullptr && item->ifa_netmask->sa_family == AF_INET) {
            uint32_t mask = sockaddr_ipv4(item->ifa_netmask);
            if (mask != 0xFFFFFFFFu && mask != 0xFFFFFFFEu) {
                found.push_back(address | ~mask);
            }
        }
        // With none configured, the list carries the interface's own address
        // here: that one is unicast.
        if ((item->ifa_flags & IFF_BROADCAST) != 0 && item->ifa_broadaddr != nullptr &&
            item->ifa_broadaddr->sa_family == AF_INET) {
            uint32_t broadcast = sockaddr_ipv4(item->ifa_broadaddr);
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

bool write_stdout(const std::string& text, uint64_t timeout_us) {
    std::fflush(stdout);
    const uint64_t deadline = now_us() + timeout_us;
    size_t done = 0;
    while (done < text.size()) {
        uint64_t now = now_us();
        if (now >= deadline) {
            return false;
        }
        pollfd out = {STDOUT_FILENO, POLLOUT, 0};
        int ready = ::poll(&out, 1, static_cast<int>((deadline - now + 999) / 1000));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return false;
        }
        // Writable means room for at least one pipe buffer, and a pipe takes
        // up to PIPE_BUF bytes at once: whole lines of at most that much do
        // not block, and are not torn.
        size_t chunk = std::min(text.size() - done, static_cast<size_t>(PIPE_BUF));
        if (done + chunk < text.size()) {
            size_t line_end = text.rfind('\n', done + chunk - 1);
            if (line_end != std::string::npos && line_end >= done) {
                chunk = line_end + 1 - done;
            }
        }
        ssize_t wrote = ::write(STDOUT_FILENO, text.data() + done, chunk);
        if (wrote < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

void install_stop_handler() {
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: poll() returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // SIGHUP asks for the counters; serving goes on.
    action.sa_handler = on_report_signal;
    sigaction(SIGHUP, &action, nullptr);
}

bool take_report_request() {
    if (g_report == 0) {
        return false;
    }
    g_report = 0;
    return true;
}

bool stop_requested() {
    return g_stop != 0;
}

} // namespace echo::net

#endif
