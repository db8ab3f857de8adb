// The only part of the responder that knows the operating system: UDP
// sockets, waiting on them with a timeout, the monotonic clock and the stop
// request (signals on POSIX, the console handler on Windows), the machine's
// broadcast addresses and the switch to an unprivileged user. One file per
// platform implements it: echo_net_posix.cpp, echo_net_win32.cpp.
#pragma once

#include "domain/echo_address.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace echo::net {

using socket_id = intptr_t;
constexpr socket_id no_socket = -1;

// Starts the socket layer; false with a message on failure.
bool start(std::string* error);
void stop();

// A non-blocking UDP socket of local's family bound to local (port 0: any
// free port); an IPv6 one is IPv6 only (IPV6_V6ONLY), so [::] takes no
// IPv4 datagrams, on every system alike. bound receives the address and
// port actually bound: the wildcard where the system bound it instead of
// the address asked for (Wine does so with a loopback address other than
// 127.0.0.1). On a wildcard address the socket learns each datagram's
// destination where the system can tell it (IP_PKTINFO, IPV6_PKTINFO), so
// replies leave from the address that was probed.
socket_id open_udp(const endpoint& local, endpoint* bound, std::string* error);

// The index of the interface `name`, an IPv6 scope ("eth0" of
// fe80::1%eth0); false with a message when there is none (or the platform
// takes only numeric scopes).
bool interface_index(const std::string& name, uint32_t* index, std::string* error);
void close_udp(socket_id socket);

enum class receive_status { datagram, truncated, failed };

// One datagram of a batch. The caller sets data, capacity and to (the bound
// address); receive_batch fills in the rest. to becomes the address the
// datagram was sent to as the system reports it (Linux: every socket, so
// broadcast and multicast destinations show); where the system cannot
// tell, it stays as the caller set it. to_group becomes true when the
// system says it delivered the datagram as a broadcast or multicast one
// (Linux), whatever the list of broadcast addresses knows yet. An IPv6
// socket's IPv4-mapped source is read as that IPv4 address.
struct received_datagram {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    receive_status status = receive_status::failed;
    size_t length = 0;
    endpoint from;
    endpoint to;
    bool to_group = false;
};

// The most datagrams one batch call reads or sends.
constexpr size_t max_batch = 64;

// Reads up to `count` (at most max_batch) waiting datagrams without
// blocking, in one system call where there is one (Linux: recvmmsg).
// Returns how many slots it filled; 0 when none was waiting.
size_t receive_batch(socket_id socket, received_datagram* slots, size_t count);

struct outgoing_datagram {
    const uint8_t* data = nullptr;
    size_t length = 0;
    endpoint to;
    endpoint
        from; // the local address to send from, where the socket is a wildcard one (else empty)
    bool sent = false;
};

// Sends one datagram to `to`, from `from` where the socket is a wildcard one.
bool send(socket_id socket, const uint8_t* data, size_t length, const endpoint& to,
          const endpoint& from);
// Sends each datagram as send() does, in as few system calls as the system
// allows (Linux: sendmmsg), and sets each one's `sent`.
void send_batch(socket_id socket, outgoing_datagram* items, size_t count);

// The most sockets wait_readable can wait on at once (Windows: select()'s
// FD_SETSIZE; POSIX: no bound of its own, the process's file limit aside).
size_t max_sockets();

// Waits until a socket is readable, the timeout passes or a stop is
// requested. ready[i] tells which sockets are readable. Returns false when
// the wait itself failed.
bool wait_readable(const socket_id* sockets, size_t count, bool* ready, int timeout_ms);

// The IPv4 broadcast addresses of the machine's interfaces, as they are now.
std::vector<uint32_t> interface_broadcasts();

// Switches to user `name` and its group, dropping every supplementary group,
// and checks that the old identity cannot be regained. False with a
// message when any step fails or the platform has no such switch.
bool switch_user(const std::string& name, std::string* error);

// Whether the process runs with the powers of the superuser.
bool privileged();

// Monotonic microseconds from an arbitrary origin.
uint64_t now_us();

// Writes text to standard output, giving up at timeout_us from now when
// whoever holds the other end does not take it (a pipe nobody reads): the
// program must serve, and stop when told, whether its lines are read or not. Writes whole lines
// where it can. False when the text was cut short. Windows: written
// without a time bound.
bool write_stdout(const std::string& text, uint64_t timeout_us);

// Installs the handler for Ctrl-C and termination requests.
void install_stop_handler();
bool stop_requested();
// Whether the counters were asked for (SIGHUP on POSIX) since the last call.
bool take_report_request();

} // namespace echo::net
