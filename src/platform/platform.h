// The few operating-system operations the library needs. Exactly one of
// platform_win32.cpp and platform_posix.cpp implements them; nothing above this
// layer includes a system header.
//
// Every operation that can fail is reached through g_platform, a plain table of
// function pointers, so that tests can substitute single entries to inject
// faults or count resources. The table starts out holding the real operations.
#ifndef SORVANE_PLATFORM_H
#define SORVANE_PLATFORM_H

#include <cstddef>
#include <cstdint>

// Socket handle: a Windows SOCKET or a POSIX descriptor, widened.
typedef uintptr_t plat_socket;
const plat_socket PLAT_INVALID_SOCKET = ~static_cast<plat_socket>(0);

typedef void* plat_event;  // null when creation failed
typedef void* plat_thread; // null when the thread did not start

#if defined(_WIN32)
#define PLAT_THREAD_ROUTINE __stdcall
typedef unsigned long plat_thread_code;
#else
#define PLAT_THREAD_ROUTINE
typedef uint32_t plat_thread_code;
#endif
typedef plat_thread_code(PLAT_THREAD_ROUTINE* plat_thread_body)(void* argument);

// An IPv4 socket address laid out as both platforms' receive and send calls
// read and write it: family, port (network order), address (network order),
// eight zero bytes.
struct ipv4_socket_address {
    uint16_t family;
    uint16_t port;
    uint32_t address;
    uint8_t zero[8];
};
static_assert(sizeof(ipv4_socket_address) == 16, "IPv4 socket address is 16 bytes");

const uint16_t PLAT_AF_INET = 2;
const uint32_t PLAT_ADDRESS_NONE = 0xFFFFFFFFu;

// The library's own value for IPv6 in plat_address (the systems' AF_INET6
// differ: 10 on Linux, 23 on Windows); each platform file maps it.
const uint16_t PLAT_AF_INET6 = 6;

// A socket address of either family as the library keeps it. IPv4 keeps
// its address where ipv4_socket_address does; IPv6 its 16 bytes and zone.
// Fields of the other family are zero.
struct plat_address {
    uint16_t family;      // PLAT_AF_INET, PLAT_AF_INET6, or 0: none
    uint16_t port;        // network order
    uint32_t address;     // IPv4, network order
    uint8_t address6[16]; // IPv6, network order
    uint32_t scope_id;    // IPv6 zone: the interface index of a link-local address
};

// Outcome of one receive.
enum plat_receive_status {
    PLAT_RECEIVE_DATAGRAM = 0,  // a whole datagram of *length bytes and its source
    PLAT_RECEIVE_TRUNCATED = 1, // a longer one: its first `size` bytes and its source
    PLAT_RECEIVE_FAILED = 2,    // nothing delivered (an error report, or nothing waiting)
};

// Outcome of one send.
enum plat_send_result {
    PLAT_SEND_OK = 0,
    PLAT_SEND_TIMED_OUT = 1, // the datagram was not sent; nothing else went wrong
    PLAT_SEND_FAILED = 2,
};

// Outcome of one read of a departure report (see udp_read_departure).
enum plat_departure_status {
    PLAT_DEPARTURE_STAMPED = 0,    // a sent datagram's stamp, destination and payload
    PLAT_DEPARTURE_UNREADABLE = 1, // a report was taken that says no more: read on
    PLAT_DEPARTURE_NONE = 2,       // nothing waiting, or the read failed
};

struct platform_ops {
    // Starts the socket layer asking for `version` (low byte major, high byte
    // minor). Returns 0 on success; every success is released by one net_stop.
    int (*net_start)(uint16_t version);
    void (*net_stop)();

    // Looks `host` up as a name; on success stores the first IPv4 address
    // (network order) and returns 1, else returns 0.
    int (*lookup_host)(const char* host, uint32_t* address);
    // Converts dotted-decimal text; PLAT_ADDRESS_NONE for anything else.
    uint32_t (*parse_address)(const char* host);
    // Looks `host` up as a name through the system's resolver, blocking for
    // as long as that takes. Returns 1 and stores the first IPv4 address
    // (network order) when it has one; else returns 0 and sets *ipv6_only to
    // 1 when the name has IPv6 addresses, 0 when it does not resolve at all.
    // May be called from any thread; starts and stops the socket layer itself.
    int (*lookup_name)(const char* host, uint32_t* address, int* ipv6_only);
    // Looks `host` up as a name through the system's resolver, as lookup_name
    // does, for its IPv6 addresses only. Returns 1 and stores the first one
    // (family PLAT_AF_INET6, port 0) when it has one, else 0.
    int (*lookup_name_ipv6)(const char* host, plat_address* address);
    // Reads an IPv6 literal without any look-up: the numeric text the system
    // reads ("2001:db8::7", "::ffff:192.0.2.1"), with an optional "%zone"
    // that is an interface index or, where the system reads one, an
    // interface name. Returns 1 and stores it (port 0), else 0.
    int (*parse_ipv6)(const char* text, plat_address* address);
    // Writes up to `capacity` broadcast addresses (network order) of the
    // machine's IPv4 interfaces as they are now; returns how many there are
    // (which may exceed capacity), or -1 when they cannot be read.
    int (*interface_broadcasts)(uint32_t* broadcasts, int capacity);

    // A monotonic counter shared by all threads: ticks per second (constant,
    // never 0) and the current tick count.
    int64_t (*counter_frequency)();
    int64_t (*counter_ticks)();

    // A blocking IPv4 datagram socket, or PLAT_INVALID_SOCKET.
    plat_socket (*udp_open)();
    // Binds to the wildcard address and a port the system chooses. Returns 0
    // on success, a negative value on failure.
    int (*udp_bind_any)(plat_socket socket);
    void (*udp_close)(plat_socket socket);
    // Asks for a receive buffer of at least `bytes` where the socket's is
    // smaller (the system may grant less, or count it its own way). Returns
    // the size the system reports afterwards, or -1 when it reports none.
    int32_t (*udp_grow_receive_buffer)(plat_socket socket, int32_t bytes);
    // Sends one datagram of `size` bytes.
    plat_send_result (*udp_send)(plat_socket socket, const void* data, int size,
                                 const ipv4_socket_address* destination);
    // A blocking datagram socket of `family` (PLAT_AF_INET or _INET6; an
    // IPv6 one takes IPv6 only), or PLAT_INVALID_SOCKET.
    plat_socket (*udp_open_family)(uint16_t family);
    // Binds a socket of `family` to its wildcard address and a port the
    // system chooses. Returns 0 on success, a negative value on failure.
    int (*udp_bind_any_family)(plat_socket socket, uint16_t family);
    // udp_send, to an address of the socket's family.
    plat_send_result (*udp_send_to)(plat_socket socket, const void* data, int size,
                                    const plat_address* destination);
    // udp_receive, with the source in either family's form.
    plat_receive_status (*udp_receive_from)(plat_socket socket, void* data, int size, int* length,
                                            plat_address* source);
    // udp_receive_stamped, with the source in either family's form.
    plat_receive_status (*udp_receive_stamped_from)(plat_socket socket, void* data, int size,
                                                    int* length, plat_address* source,
                                                    bool* stamped, int64_t* arrival_ticks);
    // Waits at most `timeout_us` for the socket to become readable. Returns 1
    // when readable, 0 when the time ran out, -1 when the wait failed.
    int (*wait_readable)(plat_socket socket, int32_t timeout_us);
    // Receives one datagram without blocking, at most `size` bytes of it.
    // `length` and `source` are written only when a datagram was delivered
    // (DATAGRAM or TRUNCATED; *length is then at most `size`).
    plat_receive_status (*udp_receive)(plat_socket socket, void* data, int size, int* length,
                                       ipv4_socket_address* source);

    // Asks the system to stamp every datagram the socket receives with the
    // time it arrived. Returns 1 when it will, 0 where it cannot (then
    // udp_receive_stamped never delivers a stamp).
    int (*udp_stamp_arrivals)(plat_socket socket);
    // udp_receive, and the system's arrival stamp of the datagram delivered,
    // on the counter's clock (counter_ticks' units and origin): *stamped is
    // true and *arrival_ticks written only when the system gave one.
    plat_receive_status (*udp_receive_stamped)(plat_socket socket, void* data, int size,
                                               int* length, ipv4_socket_address* source,
                                               bool* stamped, int64_t* arrival_ticks);

    // Asks the system to stamp every datagram the socket sends with the time
    // it left and to hand each stamp back through udp_read_departure.
    // Returns 1 when it will, 0 where it cannot (then no report ever comes).
    // Receives that ask for arrival stamps still get them.
    int (*udp_stamp_departures)(plat_socket socket);
    // Reads one departure report without blocking. STAMPED: the datagram's
    // destination (address and port), its first `size` bytes of payload
    // (*length of them) and the system's departure stamp on the counter's
    // clock (counter_ticks' units and origin). Reports wait on the socket
    // beside its datagrams: while one waits, wait_readable reports the
    // socket readable.
    plat_departure_status (*udp_read_departure)(plat_socket socket, void* payload, int size,
                                                int* length, plat_address* destination,
                                                int64_t* departure_ticks);

    // An unnamed auto-reset event, created signalled, used as a lock.
    plat_event (*event_create)();
    void (*event_wait)(plat_event event); // waits without limit; the wait resets it
    void (*event_set)(plat_event event);
    void (*event_close)(plat_event event);

    // Starts a thread running body(argument) at once.
    plat_thread (*thread_start)(plat_thread_body body, void* argument);
    // Asks without waiting whether all `count` threads have ended. Returns 1
    // when all have, 0 when one still runs, -1 when the question failed.
    int (*threads_ended)(const plat_thread* threads, int count);
    // Waits without limit until the thread has ended.
    void (*thread_wait)(plat_thread thread);
    // Releases the handle of a thread that has ended.
    void (*thread_close)(plat_thread thread);
    // Releases the handle of a thread that may still run, without waiting:
    // the thread ends by itself and its resources go with it.
    void (*thread_detach)(plat_thread thread);

    // Pauses the calling thread, sleeping, never spinning, for at least `ms`
    // milliseconds; how much longer depends on plat_sleep_method().
    void (*sleep_ms)(uint32_t ms);
    // The same for at least `us` microseconds; 0 returns at once. Where the
    // system sleeps only in whole milliseconds it sleeps the milliseconds
    // that cover `us`.
    void (*sleep_us)(uint32_t us);

    // Fills `size` bytes from the system's random source; false when it
    // failed (the bytes are then unspecified).
    bool (*random_fill)(void* data, size_t size);

    // Memory for every record the library allocates or frees. It must be the
    // heap on which hosts allocate their target records, because sorvanefree
    // releases those: the process heap on Windows (HeapAlloc/HeapFree, which
    // msvcrt's malloc does not use), malloc elsewhere. alloc returns null on
    // failure; release(null) does nothing.
    void* (*alloc)(size_t size);
    void (*release)(void* block);
};

extern platform_ops g_platform;

// The real operations, for tests that wrap single entries.
platform_ops platform_defaults();

// How sleep_ms and sleep_us pause now: "nanosleep" on POSIX. On Windows "Sleep" while
// Sleep keeps close to the time asked, and a "high-resolution waitable
// timer" once Sleep has been seen running whole timer ticks long where the
// system has such a timer.
const char* plat_sleep_method();

#if defined(_WIN32)
// One pause of at least `ms` milliseconds on a high-resolution waitable
// timer; false, without pausing in full, where the system has none.
bool plat_timer_sleep_ms(uint32_t ms);
// Arms that timer: `due_100ns` as SetWaitableTimer takes it (negative: that
// many 100 ns units from now). Returns nonzero on success. A test may wrap it
// to see the due times a pause hands the timer.
typedef int (*plat_timer_arm)(void* timer, int64_t due_100ns);
extern plat_timer_arm g_plat_arm_timer;
#endif

// Byte order conversions of the socket layer.
uint16_t plat_htons(uint16_t value);
uint32_t plat_htonl(uint32_t value);

#endif
