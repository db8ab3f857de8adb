// BSD sockets, POSIX threads and the monotonic clock.
#if !defined(_WIN32)

#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sys/prctl.h>
#include <sys/random.h>
#endif

#include <atomic>
#include <new>

// POSIX sockets need no start-up.
static int posix_net_start(uint16_t) {
    // Zero means success, as it does for WSAStartup in the Windows version; the requested version
    // has no meaning for these sockets and is ignored.
    return 0;
}

static void posix_net_stop() {}

// IPv4 only. Returns 1 with the first address in *address, its four bytes still in network order,
// or 0 with *address untouched.
static int posix_lookup_host(const char* host, uint32_t* address) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return 0;
    }
    int ok = 0;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // The family and length are checked before the cast, so sin_addr is read only from an
        // entry that really holds a sockaddr_in.
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr,
                        4);
            ok = 1;
            break;
        }
    }
    // The list belongs to this function once getaddrinfo succeeds, so the loop leaves by break and
    // not by return: otherwise it would leak.
    freeaddrinfo(found);
    return ok;
}

// True when `host` has an address of `family`; the first IPv4 one in *address.
static bool posix_lookup_family(const char* host, int family, uint32_t* address) {
    addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    bool ok = false;
    for (const addrinfo* entry = found; entry != nullptr && !ok; entry = entry->ai_next) {
        if (entry->ai_family != family) {
            continue;
        }
        // For IPv6 only the existence of an address matters: *address has room for 4 bytes and an
        // IPv6 address needs 16, so nothing is written.
        if (family == AF_INET6) {
            ok = true;
        } else if (entry->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr,
                        4);
            ok = true;
        }
    }
    freeaddrinfo(found);
    return ok;
}

// IPv4 wins: the IPv6 lookup runs only after the IPv4 one found nothing. A host with both kinds
// returns 1 with *ipv6_only 0, one with IPv6 alone returns 0 with *ipv6_only 1, and an unknown
// name gives 0 and 0.
static int posix_lookup_name(const char* host, uint32_t* address, int* ipv6_only) {
    *ipv6_only = 0;
    if (posix_lookup_family(host, AF_INET, address)) {
        return 1;
    }
    uint32_t unused = 0;
    *ipv6_only = posix_lookup_family(host, AF_INET6, &unused) ? 1 : 0;
    return 0;
}

// The system's form of an address, and back. An address of neither family
// gives length 0 (nothing to send to); a source of neither family reads as
// family 0.
static socklen_t system_address_of(const plat_address& address, sockaddr_storage* out) {
    // Clears padding and the fields not set below, such as the IPv6 flow label, so that no stack
    // bytes reach the system as part of the address.
    std::memset(out, 0, sizeof *out);
    if (address.family == PLAT_AF_INET) {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(out);
        ipv4->sin_family = AF_INET;
        // No byte swap here or in library_address_of: plat_address keeps ports and IPv4 addresses
        // in network order, just as the system does.
        ipv4->sin_port = address.port;
        ipv4->sin_addr.s_addr = address.address;
        return sizeof(sockaddr_in);
    }
    if (address.family == PLAT_AF_INET6) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(out);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = address.port;
        std::memcpy(&ipv6->sin6_addr, address.address6, 16);
        // A link-local IPv6 address is ambiguous without its interface, so the scope travels both
        // ways and a reply can go back to where its source was seen.
        ipv6->sin6_scope_id = address.scope_id;
        return sizeof(sockaddr_in6);
    }
    return 0;
}

static void library_address_of(const sockaddr_storage& in, plat_address* out) {
    // The caller may reuse *out for source after source. Clearing it first leaves no old IPv6
    // bytes or scope behind an IPv4 address, and gives the family 0 of an unknown source.
    std::memset(out, 0, sizeof *out);
    if (in.ss_family == AF_INET) {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&in);
        out->family = PLAT_AF_INET;
        out->port = ipv4->sin_port;
        out->address = ipv4->sin_addr.s_addr;
    } else if (in.ss_family == AF_INET6) {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(&in);
        out->family = PLAT_AF_INET6;
        out->port = ipv6->sin6_port;
        std::memcpy(out->address6, &ipv6->sin6_addr, 16);
        out->scope_id = ipv6->sin6_scope_id;
    }
}

// The first IPv6 address getaddrinfo gives for `host` with `flags`.
static int first_ipv6(const char* host, int flags, plat_address* address) {
    // Shared by the name lookup and the text parser, which differ only in `flags`. On failure it
    // returns 0 and leaves *address untouched.
    addrinfo hints = {};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return 0;
    }
    int ok = 0;
    for (const addrinfo* entry = found; entry != nullptr && ok == 0; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            // The entry owns only ai_addrlen bytes, fewer than a sockaddr_storage, so it is copied
            // into a full one before library_address_of takes it by reference.
            sockaddr_storage system = {};
            std::memcpy(&system, entry->ai_addr, sizeof(sockaddr_in6));
            library_address_of(system, address);
            // Only the host was asked for; the port is left for the caller to fill in, in network
            // order.
            address->port = 0;
            ok = 1;
        }
    }
    freeaddrinfo(found);
    return ok;
}

static int posix_lookup_name_ipv6(const char* host, plat_address* address) {
    return first_ipv6(host, 0, address);
}

static int posix_parse_ipv6(const char* text, plat_address* address) {
    // AI_NUMERICHOST forbids name resolution: "::1" parses, while "localhost" fails at once
    // without a query to a name server.
    return first_ipv6(text, AI_NUMERICHOST, address);
}

// Returns how many broadcast addresses exist, not how many were written, so a caller can see that
// its array was too small: with capacity 4 and 6 matching interfaces, 4 are stored and 6 is
// returned. A failed listing gives -1, which stays distinct from 0 for none.
static int posix_interface_broadcasts(uint32_t* broadcasts, int capacity) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    int count = 0;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // The flag is tested first because some systems keep the broadcast address and a
        // point-to-point peer's address in the same field. ifa_addr may be null for an interface
        // without an address, so that is checked before its family is read.
        if ((entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr &&
            entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            if (count < capacity) {
                broadcasts[count] =
                    reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr)->sin_addr.s_addr;
            }
            ++count;
        }
    }
    freeifaddrs(list);
    return count;
}

static uint32_t posix_parse_address(const char* host) {
    // The result is in network order. Text that is no IPv4 address gives INADDR_NONE, all bits
    // set, which has the same bits as 255.255.255.255.
    return inet_addr(host);
}

static int64_t posix_counter_frequency() {
    // One tick is one nanosecond. This must stay in step with posix_counter_ticks and with the
    // arrival and departure stamps, which are all on the same scale.
    return 1000000000;
}

static int64_t posix_counter_ticks() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication, which would overflow a 32-bit time_t
    // after about two seconds. For example, 5 s and 250 ns give 5000000250.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

static plat_socket posix_udp_open() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    return fd < 0 ? PLAT_INVALID_SOCKET : static_cast<plat_socket>(fd);
}

static int posix_udp_bind_any(plat_socket sock) {
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system pick a free port. The result is that of bind: 0 for success, -1 for
    // failure.
    local.sin_port = htons(0);
    return bind(static_cast<int>(sock), reinterpret_cast<const sockaddr*>(&local), sizeof(local));
}

static void posix_udp_close(plat_socket sock) {
    close(static_cast<int>(sock));
}

// Returns -1 when the size cannot be read, which posix_udp_grow_receive_buffer passes on to its
// caller.
static int32_t receive_buffer_of(int fd) {
    int size = 0;
    socklen_t length = sizeof(size);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) {
        return -1;
    }
    return static_cast<int32_t>(size);
}

// Linux grants at most net.core.rmem_max and reports twice what it grants
// (the other half is its bookkeeping); a refusal leaves the buffer as it was.
static int32_t posix_udp_grow_receive_buffer(plat_socket sock, int32_t bytes) {
    int fd = static_cast<int>(sock);
    int32_t now = receive_buffer_of(fd);
    // Only ever grows: a buffer that already has `bytes` or more is left alone, and an unreadable
    // size (-1) skips the request.
    if (now >= 0 && now < bytes) {
        int wanted = static_cast<int>(bytes);
        // The result is not checked because the size read back tells what was granted. With a
        // limit of 212992, a request for 1000000 on Linux reads back as 425984, so the returned
        // value may be below or above what was asked.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted));
        now = receive_buffer_of(fd);
    }
    return now;
}

// A send that would block past a time limit, or was interrupted, did not send
// the datagram but says nothing against the target: the counterpart of a
// timed-out send on Windows.
static plat_send_result posix_udp_send(plat_socket sock, const void* data, int size,
                                       const ipv4_socket_address* destination) {
    // The fields are copied one by one rather than the struct cast, since on the BSDs and macOS a
    // sockaddr_in begins with a length byte that ipv4_socket_address has no separate field for.
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = destination->port;
    to.sin_addr.s_addr = destination->address;
    ssize_t sent = sendto(static_cast<int>(sock), data, static_cast<size_t>(size), 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // A datagram goes out whole or not at all, so no partial count is handled; 0 is success too,
    // for an empty datagram.
    if (sent >= 0) {
        return PLAT_SEND_OK;
    }
    // errno must be read before any other call can change it. Callers rely on this split to tell a
    // passing condition from a target that cannot be reached.
    if (errno == ETIMEDOUT || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return PLAT_SEND_TIMED_OUT;
    }
    return PLAT_SEND_FAILED;
}

static plat_socket posix_udp_open_family(uint16_t family) {
    // Unknown families are refused here, since the choice in the socket call below would otherwise
    // turn them into IPv4.
    if (family != PLAT_AF_INET && family != PLAT_AF_INET6) {
        return PLAT_INVALID_SOCKET;
    }
    int fd = socket(family == PLAT_AF_INET6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return PLAT_INVALID_SOCKET;
    }
    // One family per socket: IPv4 sources never arrive as mapped addresses.
    int on = 1;
    if (family == PLAT_AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        // The descriptor has not been handed to the caller yet, so it is closed here or it would
        // leak.
        close(fd);
        return PLAT_INVALID_SOCKET;
    }
    return static_cast<plat_socket>(fd);
}

static int posix_udp_bind_any_family(plat_socket sock, uint16_t family) {
    // All zero bytes are the wildcard address in both families, and port 0 lets the system choose,
    // so setting the family is enough.
    plat_address any = {};
    any.family = family;
    sockaddr_storage local;
    socklen_t length = system_address_of(any, &local);
    if (length == 0) {
        return -1;
    }
    return bind(static_cast<int>(sock), reinterpret_cast<const sockaddr*>(&local), length);
}

static plat_send_result posix_udp_send_to(plat_socket sock, const void* data, int size,
                                          const plat_address* destination) {
    sockaddr_storage to;
    socklen_t length = system_address_of(*destination, &to);
    // A destination of neither family fails without a system call, and so without a meaningful
    // errno.
    if (length == 0) {
        return PLAT_SEND_FAILED;
    }
    ssize_t sent = sendto(static_cast<int>(sock), data, static_cast<size_t>(size), 0,
                          reinterpret_cast<const sockaddr*>(&to), length);
    if (sent >= 0) {
        return PLAT_SEND_OK;
    }
    if (errno == ETIMEDOUT || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return PLAT_SEND_TIMED_OUT;
    }
    return PLAT_SEND_FAILED;
}

static plat_receive_status posix_udp_receive_from(plat_socket sock, void* data, int size,
                                                  int* length, plat_address* source) {
    // Large enough for either family, so one receive serves IPv4 and IPv6 sockets alike.
    sockaddr_storage from = {};
    socklen_t from_length = sizeof(from);
    ssize_t received =
        recvfrom(static_cast<int>(sock), data, static_cast<size_t>(size), MSG_DONTWAIT | MSG_TRUNC,
                 reinterpret_cast<sockaddr*>(&from), &from_length);
    // An empty queue ends here too, since the call does not wait. *length and *source keep their
    // old values, so they are to be read only after another status.
    if (received < 0) {
        return PLAT_RECEIVE_FAILED;
    }
    library_address_of(from, source);
    // The source is already filled in, so a truncated datagram can still be matched to its sender.
    // With `size` 512 and a datagram of 600 bytes, `received` is 600 and *length becomes 512; one
    // of exactly 512 is reported as whole.
    if (received > size) {
        *length = size;
        return PLAT_RECEIVE_TRUNCATED;
    }
    *length = static_cast<int>(received);
    return PLAT_RECEIVE_DATAGRAM;
}

// poll() rather than select(): no limit on the descriptor number. A pending
// socket error counts as readable; the receive then consumes it.
static int posix_wait_readable(plat_socket sock, int32_t timeout_us) {
    pollfd watched = {};
    watched.fd = static_cast<int>(sock);
    watched.events = POLLIN;
    // poll takes milliseconds, so the time is rounded up: 1 us waits 1 ms, 1500 us waits 2 ms and
    // 0 returns at once. Rounding down would make each wait below 1 ms a poll without pause and
    // turn the caller's loop into a busy one.
    int ready = poll(&watched, 1, (timeout_us + 999) / 1000);
    if (ready < 0) {
        // An interrupted wait reads as "nothing yet", perhaps before the time is up; the caller
        // has to check its own clock.
        return errno == EINTR ? 0 : -1;
    }
    if (ready == 0) {
        return 0;
    }
    // A descriptor that is not open counts as ready in poll's result, so it must be sorted out
    // here; otherwise the caller would be told to read and fail over and over.
    if (watched.revents & POLLNVAL) {
        return -1;
    }
    return 1;
}

// Never blocks, so a readiness report that a receive cannot honour costs one
// failed receive, not a stuck collector. MSG_TRUNC makes the call return the
// datagram's whole length, so a longer one is told apart from an exact fit.
static plat_receive_status posix_udp_receive(plat_socket sock, void* data, int size, int* length,
                                             ipv4_socket_address* source) {
    sockaddr_in from = {};
    socklen_t from_length = sizeof(from);
    ssize_t received =
        recvfrom(static_cast<int>(sock), data, static_cast<size_t>(size), MSG_DONTWAIT | MSG_TRUNC,
                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (received < 0) {
        return PLAT_RECEIVE_FAILED;
    }
    // Copied after the failure check and before the length check, so both a whole and a truncated
    // datagram name their source.
    source->family = static_cast<uint16_t>(from.sin_family);
    source->port = from.sin_port;
    source->address = from.sin_addr.s_addr;
    std::memset(source->zero, 0, sizeof(source->zero));
    if (received > size) {
        *length = size;
        return PLAT_RECEIVE_TRUNCATED;
    }
    *length = static_cast<int>(received);
    return PLAT_RECEIVE_DATAGRAM;
}

// Returns 1 once the system will attach a receive time to datagrams, 0 when it refuses or has no
// such option. The stamps come as control messages, which only the receive_stamped path reads.
static int posix_udp_stamp_arrivals(plat_socket sock) {
#if defined(SO_TIMESTAMPNS)
    int on = 1;
    return setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0 ? 1
                                                                                                : 0;
#else
    (void)sock;
    return 0;
#endif
}

static int64_t nanoseconds_of(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The system stamps arrivals on the real-time clock; the counter is the
// monotonic one. The two are read together and the stamp moved by their
// difference: a step of the real-time clock between the arrival and this
// read is the only error, and the caller checks the stamp for sense.
static int64_t monotonic_of_real_time(const timespec& real_time) {
    timespec real_now;
    timespec monotonic_now;
    // The clocks are read back to back because any delay between the two reads goes straight into
    // the result.
    clock_gettime(CLOCK_REALTIME, &real_now);
    clock_gettime(CLOCK_MONOTONIC, &monotonic_now);
    // Moves the stamp by its age. An arrival at real time 100 s, read when the real clock shows
    // 103 s and the monotonic one 50 s, gives 100 - (103 - 50) = 47 s: three seconds before now on
    // the counter.
    return nanoseconds_of(real_time) - (nanoseconds_of(real_now) - nanoseconds_of(monotonic_now));
}

// One receive through recvmsg, for the control message that carries the
// arrival stamp; the source is written into `from` (of `from_size` bytes).
static plat_receive_status receive_stamped(plat_socket sock, void* data, int size, int* length,
                                           sockaddr* from, socklen_t from_size, bool* stamped,
                                           int64_t* arrival_ticks) {
    iovec buffer = {data, static_cast<size_t>(size)};
    // Room for SCM_TIMESTAMPNS and, on a socket that also stamps departures,
    // the SCM_TIMESTAMPING the system then adds.
    union {
        // Gives the byte array the alignment of a cmsghdr, which the CMSG macros need when they
        // read headers out of it.
        cmsghdr header;
        uint8_t bytes[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(3 * sizeof(timespec))];
    } control = {};
    msghdr message = {};
    message.msg_name = from;
    message.msg_namelen = from_size;
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);
    *stamped = false;
    // *stamped is already false here, so a failed receive and one without a stamp both leave it
    // so. *arrival_ticks is written only together with a true *stamped.
    ssize_t received = recvmsg(static_cast<int>(sock), &message, MSG_DONTWAIT | MSG_TRUNC);
    if (received < 0) {
        return PLAT_RECEIVE_FAILED;
    }
#if defined(SCM_TIMESTAMPNS)
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(&message, part)) {
        // Other control messages are passed over. The length is checked before the copy, and the
        // copy is by memcpy because CMSG_DATA need not be aligned for a timespec.
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPNS &&
            part->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec arrival;
            std::memcpy(&arrival, CMSG_DATA(part), sizeof(arrival));
            *arrival_ticks = monotonic_of_real_time(arrival);
            *stamped = true;
        }
    }
#endif
    if (received > size) {
        *length = size;
        return PLAT_RECEIVE_TRUNCATED;
    }
    *length = static_cast<int>(received);
    return PLAT_RECEIVE_DATAGRAM;
}

#if defined(__linux__) && defined(SO_TIMESTAMPING)
// Software stamps of every datagram as the driver takes it, handed back on
// the socket's error queue with the datagram as it left (its headers
// included), by which the reader knows which probe it was.
static int posix_udp_stamp_departures(plat_socket sock) {
    // Both flags are needed: the first makes the system take a stamp at transmission, the second
    // makes it report software stamps to the socket.
    int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    return setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)) ==
                   0
               ? 1
               : 0;
}

static uint16_t load_be16(const uint8_t* bytes) {
    // Bytes 0x01 and 0x2C give 300, whatever the byte order of the machine.
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

// Finds the IP header of a UDP datagram as it left, after whatever link
// header the device put before it (none, or some bytes): the first place
// where an IPv4 or IPv6 header of UDP whose length covers exactly the rest
// begins. Writes the destination and where the payload starts.
static bool find_sent_udp(const uint8_t* packet, int length, plat_address* destination,
                          int* payload_start) {
    const int most_link_header = 32;
    // The second bound keeps ip[0] inside the packet; longer reads are covered by the minimum
    // lengths tested below, 28 bytes for IPv4 and 48 for IPv6.
    for (int at = 0; at <= most_link_header && at < length; ++at) {
        const uint8_t* ip = packet + at;
        int rest = length - at;
        int version = ip[0] >> 4;
        if (version == 4 && rest >= 28) {
            // The low four bits count 32-bit words: 5 means the plain 20-byte header, 6 means 24
            // bytes with options.
            int header = (ip[0] & 0x0F) * 4;
            // The total length must equal the rest exactly, which is what rules out a chance match
            // inside a link header; 17 is UDP. With a 14-byte Ethernet header and a 32-byte
            // payload, the match is at 14, where the rest is 20 + 8 + 32 = 60, and the payload
            // starts at 42.
            if (header >= 20 && rest >= header + 8 && load_be16(ip + 2) == rest && ip[9] == 17) {
                std::memset(destination, 0, sizeof *destination);
                destination->family = PLAT_AF_INET;
                // Destination address and port are copied raw, so they stay in network order and
                // can be compared with the plat_address the probe was sent to.
                std::memcpy(&destination->address, ip + 16, 4);
                std::memcpy(&destination->port, ip + header + 2, 2);
                *payload_start = at + header + 8;
                return true;
            }
        } else if (version == 6 && rest >= 48 && load_be16(ip + 4) + 40 == rest && ip[6] == 17) {
            // The IPv6 length field leaves out its own 40-byte header, hence the 40 added above.
            // UDP must follow that header directly, so a packet with extension headers does not
            // match; the destination port is then at 40 + 2 = 42.
            std::memset(destination, 0, sizeof *destination);
            destination->family = PLAT_AF_INET6;
            std::memcpy(destination->address6, ip + 24, 16);
            std::memcpy(&destination->port, ip + 42, 2);
            *payload_start = at + 48;
            return true;
        }
    }
    return false;
}

static plat_departure_status posix_udp_read_departure(plat_socket sock, void* payload, int size,
                                                      int* length, plat_address* destination,
                                                      int64_t* departure_ticks) {
    // Holds headers and payload together. A report longer than this is flagged as cut and becomes
    // UNREADABLE rather than being half parsed.
    uint8_t packet[256];
    iovec buffer = {packet, sizeof(packet)};
    union {
        cmsghdr header;
        // The second part leaves room for the extended error record, with an address as large as
        // an IPv6 one, that can come beside the stamp.
        uint8_t bytes[CMSG_SPACE(3 * sizeof(timespec)) +
                      CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6))];
    } control = {};
    msghdr message = {};
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);
    // MSG_ERRQUEUE reads the error queue alone, so waiting replies stay in place for the ordinary
    // receives. Each successful call takes one report off the queue, whether or not it proves
    // usable.
    ssize_t received =
        recvmsg(static_cast<int>(sock), &message, MSG_ERRQUEUE | MSG_DONTWAIT | MSG_TRUNC);
    if (received < 0) {
        return PLAT_DEPARTURE_NONE;
    }
    bool stamped = false;
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPING &&
            part->cmsg_len >= CMSG_LEN(3 * sizeof(timespec))) {
            timespec software;
            std::memcpy(&software, CMSG_DATA(part), sizeof(software));
            // The message carries three times and the first is the software one; all zero means
            // the system filled in none.
            if (software.tv_sec != 0 || software.tv_nsec != 0) {
                *departure_ticks = monotonic_of_real_time(software);
                stamped = true;
            }
        }
    }
    int start = 0;
    // The order matters: a cut report must be refused before find_sent_udp runs, since that
    // function takes the received length to lie within `packet`. UNREADABLE differs from NONE in
    // that a report was consumed and more may follow; *departure_ticks may already have been
    // written.
    if (!stamped || (message.msg_flags & MSG_TRUNC) != 0 ||
        !find_sent_udp(packet, static_cast<int>(received), destination, &start)) {
        return PLAT_DEPARTURE_UNREADABLE;
    }
    // The payload is clipped to the caller's buffer and still counts as STAMPED: 40 bytes carried
    // into a `size` of 16 give *length 16, enough when the start of a probe identifies it.
    int carried = static_cast<int>(received) - start;
    *length = carried < size ? carried : size;
    std::memcpy(payload, packet + start, static_cast<size_t>(*length));
    return PLAT_DEPARTURE_STAMPED;
}
#else
static int posix_udp_stamp_departures(plat_socket) {
    // Tells the caller that no departure will be stamped; the matching read below then reports an
    // empty queue.
    return 0;
}

static plat_departure_status posix_udp_read_departure(plat_socket, void*, int, int*, plat_address*,
                                                      int64_t*) {
    return PLAT_DEPARTURE_NONE;
}
#endif

// posix_udp_receive with the arrival stamp.
static plat_receive_status posix_udp_receive_stamped(plat_socket sock, void* data, int size,
                                                     int* length, ipv4_socket_address* source,
                                                     bool* stamped, int64_t* arrival_ticks) {
    sockaddr_in from = {};
    plat_receive_status status =
        receive_stamped(sock, data, size, length, reinterpret_cast<sockaddr*>(&from), sizeof(from),
                        stamped, arrival_ticks);
    // A truncated datagram has a source as well; only a failed receive leaves *source untouched.
    if (status != PLAT_RECEIVE_FAILED) {
        source->family = static_cast<uint16_t>(from.sin_family);
        source->port = from.sin_port;
        source->address = from.sin_addr.s_addr;
        std::memset(source->zero, 0, sizeof(source->zero));
    }
    return status;
}

static plat_receive_status posix_udp_receive_stamped_from(plat_socket sock, void* data, int size,
                                                          int* length, plat_address* source,
                                                          bool* stamped, int64_t* arrival_ticks) {
    sockaddr_storage from = {};
    plat_receive_status status =
        receive_stamped(sock, data, size, length, reinterpret_cast<sockaddr*>(&from), sizeof(from),
                        stamped, arrival_ticks);
    if (status != PLAT_RECEIVE_FAILED) {
        library_address_of(from, source);
    }
    return status;
}

// Auto-reset event: a wait takes the signal, a set gives it back.
struct posix_event {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    // Guarded by `mutex`. The flag, not the condition variable, holds the signal, so a set with no
    // thread waiting is kept for the next wait.
    bool signalled;
};

static plat_event posix_event_create() {
    auto* event = static_cast<posix_event*>(std::malloc(sizeof(posix_event)));
    if (event == nullptr) {
        return nullptr;
    }
    pthread_mutex_init(&event->mutex, nullptr);
    pthread_cond_init(&event->changed, nullptr);
    // Starts signalled, as the Windows event does, so the first wait passes without a set and the
    // event can serve as a lock that begins free.
    event->signalled = true;
    return event;
}

static void posix_event_wait(plat_event handle) {
    auto* event = static_cast<posix_event*>(handle);
    pthread_mutex_lock(&event->mutex);
    // A loop, since pthread_cond_wait may wake without a signal and another waiter may have taken
    // the signal first.
    while (!event->signalled) {
        pthread_cond_wait(&event->changed, &event->mutex);
    }
    // Cleared under the same lock that saw it set, so one set lets exactly one waiter through.
    event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
}

static void posix_event_set(plat_event handle) {
    auto* event = static_cast<posix_event*>(handle);
    pthread_mutex_lock(&event->mutex);
    // Sets do not add up: two of them before a wait let a single wait pass. Waking one waiter is
    // therefore enough.
    event->signalled = true;
    pthread_cond_signal(&event->changed);
    pthread_mutex_unlock(&event->mutex);
}

static void posix_event_close(plat_event handle) {
    auto* event = static_cast<posix_event*>(handle);
    // No thread may be waiting on the event or about to use it, as its mutex and memory go with
    // it.
    pthread_cond_destroy(&event->changed);
    pthread_mutex_destroy(&event->mutex);
    std::free(event);
}

// A thread with a flag that tells, without waiting, whether it has ended.
struct posix_thread {
    pthread_t thread;
    plat_thread_body body;
    void* argument;
    std::atomic<bool> ended;
    // Not atomic: waiting on and closing one handle must not happen on two threads at once.
    bool joined;
    // Set by the first of the thread's end and a detach; the second frees it.
    std::atomic<bool> one_let_go;
};

static void let_go(posix_thread* thread) {
    // exchange returns the old value, so the first caller sees false and leaves the object to the
    // other, and the second sees true and deletes it. acq_rel makes all that the first side wrote
    // visible before the delete. A thread that is never detached gets only its own call, and
    // posix_thread_close deletes it.
    if (thread->one_let_go.exchange(true, std::memory_order_acq_rel)) {
        delete thread;
    }
}

static void* posix_thread_main(void* handle) {
    auto* thread = static_cast<posix_thread*>(handle);
#if defined(__linux__)
    // Sleeps of 1 ms would otherwise run up to 50 us long.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    thread->body(thread->argument);
    // Pairs with the acquire load in posix_threads_ended: whoever sees true also sees everything
    // the body wrote.
    thread->ended.store(true, std::memory_order_release);
    // Touches nothing of the thread after this: a detached one may be freed.
    let_go(thread);
    return nullptr;
}

static plat_thread posix_thread_start(plat_thread_body body, void* argument) {
    // The parentheses matter: they zero the object, so `ended`, `joined` and `one_let_go` start
    // false.
    auto* thread = new (std::nothrow) posix_thread();
    if (thread == nullptr) {
        return nullptr;
    }
    // Filled in before pthread_create, since the new thread may read them before that call
    // returns.
    thread->body = body;
    thread->argument = argument;
    if (pthread_create(&thread->thread, nullptr, posix_thread_main, thread) != 0) {
        // No thread exists to share the object, so it is deleted directly and not through let_go.
        delete thread;
        return nullptr;
    }
    return thread;
}

// Returns 1 when all have ended, 0 when one still runs and -1 for a null handle. The first handle
// that settles the answer ends the scan, and a count of 0 gives 1.
static int posix_threads_ended(const plat_thread* threads, int count) {
    for (int i = 0; i < count; ++i) {
        if (threads[i] == nullptr) {
            return -1;
        }
        if (!static_cast<posix_thread*>(threads[i])->ended.load(std::memory_order_acquire)) {
            return 0;
        }
    }
    return 1;
}

// Joins once; the handle stays readable until thread_close.
static void posix_thread_wait(plat_thread handle) {
    auto* thread = static_cast<posix_thread*>(handle);
    // Joining a thread twice is undefined, and posix_thread_close waits again even after an
    // explicit wait, so the flag lets the second wait pass.
    if (!thread->joined) {
        pthread_join(thread->thread, nullptr);
        thread->joined = true;
    }
}

static void posix_thread_close(plat_thread handle) {
    // The join guarantees that the thread has finished its own let_go before the object is
    // deleted. Close and detach exclude each other: a handle gets one of them.
    posix_thread_wait(handle);
    delete static_cast<posix_thread*>(handle);
}

static void posix_sleep_us(uint32_t us) {
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(us / 1000000);
    // tv_nsec must stay below one second, hence the split: 1500000 us become 1 s and 500000000 ns.
    remaining.tv_nsec = static_cast<long>(us % 1000000) * 1000L;
    // An interrupted sleep writes the time left back into `remaining`, so the loop sleeps only the
    // rest and signals do not shorten the pause.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

static void posix_thread_detach(plat_thread handle) {
    auto* thread = static_cast<posix_thread*>(handle);
    // Must come before let_go, which deletes the object if the thread has already ended. The
    // handle is not to be used afterwards in either case.
    pthread_detach(thread->thread);
    let_go(thread);
}

static void posix_sleep_ms(uint32_t ms) {
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(ms / 1000);
    remaining.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

const char* plat_sleep_method() {
    return "nanosleep";
}

static bool read_urandom(uint8_t* bytes, size_t size) {
    // O_CLOEXEC keeps the descriptor out of a program that another thread starts by exec in the
    // meantime.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, bytes + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file or a real error stops the loop; the comparison at the end then reports a
        // partly filled buffer as failure.
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    close(fd);
    return done == size;
}

// getrandom where the system has it (no descriptor, works in a chroot), else
// /dev/urandom.
static bool posix_random_fill(void* data, size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
#if defined(__linux__)
    size_t done = 0;
    while (done < size) {
        // May return fewer bytes than asked, so the loop asks for the rest. With flags 0 it waits
        // until the system's generator has been seeded.
        ssize_t got = getrandom(bytes + done, size - done, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A kernel without the call ends here as well, and the device is tried next.
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    if (done == size) {
        return true;
    }
#endif
    // Starts again from the first byte, overwriting whatever getrandom delivered, so the result
    // depends on one source alone.
    return read_urandom(bytes, size);
}

static void* posix_alloc(size_t size) {
    // A block from here goes back through posix_release, its counterpart in the same table; null
    // means no memory.
    return std::malloc(size);
}

static void posix_release(void* block) {
    std::free(block);
}

platform_ops platform_defaults() {
    // Filled by assignment, one line for each operation, so an operation added to platform_ops
    // needs a line here and in the Windows version.
    platform_ops ops;
    ops.net_start = posix_net_start;
    ops.net_stop = posix_net_stop;
    ops.lookup_host = posix_lookup_host;
    ops.parse_address = posix_parse_address;
    ops.lookup_name = posix_lookup_name;
    ops.lookup_name_ipv6 = posix_lookup_name_ipv6;
    ops.parse_ipv6 = posix_parse_ipv6;
    ops.interface_broadcasts = posix_interface_broadcasts;
    ops.counter_frequency = posix_counter_frequency;
    ops.counter_ticks = posix_counter_ticks;
    ops.udp_open = posix_udp_open;
    ops.udp_bind_any = posix_udp_bind_any;
    ops.udp_close = posix_udp_close;
    ops.udp_grow_receive_buffer = posix_udp_grow_receive_buffer;
    ops.udp_send = posix_udp_send;
    ops.udp_open_family = posix_udp_open_family;
    ops.udp_bind_any_family = posix_udp_bind_any_family;
    ops.udp_send_to = posix_udp_send_to;
    ops.udp_receive_from = posix_udp_receive_from;
    ops.udp_receive_stamped_from = posix_udp_receive_stamped_from;
    ops.wait_readable = posix_wait_readable;
    ops.udp_receive = posix_udp_receive;
    ops.udp_stamp_arrivals = posix_udp_stamp_arrivals;
    ops.udp_receive_stamped = posix_udp_receive_stamped;
    ops.udp_stamp_departures = posix_udp_stamp_departures;
    ops.udp_read_departure = posix_udp_read_departure;
    ops.event_create = posix_event_create;
    ops.event_wait = posix_event_wait;
    ops.event_set = posix_event_set;
    ops.event_close = posix_event_close;
    ops.thread_start = posix_thread_start;
    ops.threads_ended = posix_threads_ended;
    ops.thread_wait = posix_thread_wait;
    ops.thread_close = posix_thread_close;
    ops.thread_detach = posix_thread_detach;
    ops.sleep_ms = posix_sleep_ms;
    ops.sleep_us = posix_sleep_us;
    ops.random_fill = posix_random_fill;
    ops.alloc = posix_alloc;
    ops.release = posix_release;
    return ops;
}

// A plain mutable table, so single operations can be replaced at run time and platform_defaults()
// gives the originals back. Static initialisers in other files cannot count on it being filled, as
// their order is not fixed.
platform_ops g_platform = platform_defaults();

uint16_t plat_htons(uint16_t value) {
    // On a little-endian machine 0x1234 becomes 0x3412; on a big-endian one the value is
    // unchanged.
    return htons(value);
}

uint32_t plat_htonl(uint32_t value) {
    return htonl(value);
}

#endif
