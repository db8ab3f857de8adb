// Windows Sockets, the Windows kernel and the process heap.
#if defined(_WIN32)

#include "platform/platform.h"

// rand_s is declared only with _CRT_RAND_S, before stdlib.h. It comes from
// msvcrt and keeps the imports to KERNEL32, msvcrt and WS2_32.
#define _CRT_RAND_S
#include <stdlib.h>

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: WSARecvMsg's type and id, for arrival stamps.
#include <mswsock.h>

#include <windows.h>

#include <atomic>
#include <cstring>

// Wine counts the socket layer's starts and cleanups without a lock: two
// calls' starts at once may count once, and a later cleanup then closes every
// socket of the process, another call's probe socket among them. The
// library's own starts and stops take turns.
static SRWLOCK g_net_lock = SRWLOCK_INIT;

static int win_net_start(uint16_t version) {
    AcquireSRWLockExclusive(&g_net_lock);
    WSADATA data;
    int failed = WSAStartup(version, &data);
    ReleaseSRWLockExclusive(&g_net_lock);
    return failed;
}

static void win_net_stop() {
    AcquireSRWLockExclusive(&g_net_lock);
    WSACleanup();
    ReleaseSRWLockExclusive(&g_net_lock);
}

static int win_lookup_host(const char* host, uint32_t* address) {
    const hostent* entry = gethostbyname(host);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
        return 0;
    }
    std::memcpy(address, entry->h_addr_list[0], 4);
    return 1;
}

// True when `host` has an address of `family`; the first IPv4 one in *address.
static bool win_lookup_family(const char* host, int family, uint32_t* address) {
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

static int win_lookup_name(const char* host, uint32_t* address, int* ipv6_only) {
    *ipv6_only = 0;
    if (win_net_start(0x0202) != 0) {
        return 0;
    }
    int found = win_lookup_family(host, AF_INET, address) ? 1 : 0;
    if (found == 0) {
        uint32_t unused = 0;
        *ipv6_only = win_lookup_family(host, AF_INET6, &unused) ? 1 : 0;
    }
    win_net_stop();
    return found;
}

// The system's form of an address, and back. An address of neither family
// gives length 0 (nothing to send to); a source of neither family reads as
// family 0.
static int system_address_of(const plat_address& address, sockaddr_storage* out) {
    std::memset(out, 0, sizeof *out);
    if (address.family == PLAT_AF_INET) {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(out);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = address.port;
        ipv4->sin_addr.s_addr = address.address;
        return sizeof(sockaddr_in);
    }
    if (address.family == PLAT_AF_INET6) {
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(out);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = address.port;
        std::memcpy(&ipv6->sin6_addr, address.address6, 16);
        ipv6->sin6_scope_id = address.scope_id;
        return sizeof(sockaddr_in6);
    }
    return 0;
}

static void library_address_of(const sockaddr_storage& in, plat_address* out) {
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

// The first IPv6 address getaddrinfo gives for `host` with `flags`, with
// the socket layer started for the call.
static int first_ipv6(const char* host, int flags, plat_address* address) {
    if (win_net_start(0x0202) != 0) {
        return 0;
    }
    addrinfo hints = {};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    int ok = 0;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr) {
        for (const addrinfo* entry = found; entry != nullptr && ok == 0; entry = entry->ai_next) {
            if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
                sockaddr_storage system = {};
                std::memcpy(&system, entry->ai_addr, sizeof(sockaddr_in6));
                library_address_of(system, address);
                address->port = 0;
                ok = 1;
            }
        }
        freeaddrinfo(found);
    }
    win_net_stop();
    return ok;
}

static int win_lookup_name_ipv6(const char* host, plat_address* address) {
    return first_ipv6(host, 0, address);
}

static int win_parse_ipv6(const char* text, plat_address* address) {
    return first_ipv6(text, AI_NUMERICHOST, address);
}

// The system lists each interface's address and mask (its broadcast field
// holds the limited broadcast); the directed broadcast has every host bit set.
static int win_interface_broadcasts(uint32_t* broadcasts, int capacity) {
    if (win_net_start(0x0202) != 0) {
        return -1;
    }
    int count = -1;
    SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock != INVALID_SOCKET) {
        INTERFACE_INFO interfaces[64];
        DWORD bytes = 0;
        if (WSAIoctl(sock, SIO_GET_INTERFACE_LIST, nullptr, 0, interfaces, sizeof interfaces,
                     &bytes, nullptr, nullptr) == 0) {
            count = 0;
            for (DWORD i = 0; i < bytes / sizeof(INTERFACE_INFO); ++i) {
                const INTERFACE_INFO& entry = interfaces[i];
                if ((entry.iiFlags & IFF_BROADCAST) == 0) {
                    continue;
                }
                if (count < capacity) {
                    uint32_t address = entry.iiAddress.AddressIn.sin_addr.s_addr;
                    uint32_t mask = entry.iiNetmask.AddressIn.sin_addr.s_addr;
                    broadcasts[count] = address | ~mask;
                }
                ++count;
            }
        }
        closesocket(sock);
    }
    win_net_stop();
    return count;
}

static uint32_t win_parse_address(const char* host) {
    return inet_addr(host);
}

// QueryPerformanceCounter cannot fail on any Windows this library loads on
// (Vista and later: the statically linked thread runtime imports
// GetTickCount64); its frequency is fixed at boot.
static int64_t win_counter_frequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

static int64_t win_counter_ticks() {
    LARGE_INTEGER ticks;
    QueryPerformanceCounter(&ticks);
    return ticks.QuadPart;
}

static plat_socket win_udp_open() {
    SOCKET sock = socket(AF_INET, SOCK_DGRAM, 0);
    return sock == INVALID_SOCKET ? PLAT_INVALID_SOCKET : static_cast<plat_socket>(sock);
}

static int win_udp_bind_any(plat_socket sock) {
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(0);
    return bind(static_cast<SOCKET>(sock), reinterpret_cast<const sockaddr*>(&local),
                sizeof(local));
}

static void win_udp_close(plat_socket sock) {
    closesocket(static_cast<SOCKET>(sock));
}

static int32_t receive_buffer_of(SOCKET sock) {
    int size = 0;
    int length = sizeof(size);
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &length) != 0) {
        return -1;
    }
    return static_cast<int32_t>(size);
}

static int32_t win_udp_grow_receive_buffer(plat_socket sock, int32_t bytes) {
    SOCKET handle = static_cast<SOCKET>(sock);
    int32_t now = receive_buffer_of(handle);
    if (now >= 0 && now < bytes) {
        int wanted = static_cast<int>(bytes);
        setsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&wanted),
                   sizeof(wanted));
        now = receive_buffer_of(handle);
    }
    return now;
}

static plat_send_result win_udp_send(plat_socket sock, const void* data, int size,
                                     const ipv4_socket_address* destination) {
    int sent = sendto(static_cast<SOCKET>(sock), static_cast<const char*>(data), size, 0,
                      reinterpret_cast<const sockaddr*>(destination), sizeof(*destination));
    if (sent != SOCKET_ERROR) {
        return PLAT_SEND_OK;
    }
    return WSAGetLastError() == WSAETIMEDOUT ? PLAT_SEND_TIMED_OUT : PLAT_SEND_FAILED;
}

static plat_socket win_udp_open_family(uint16_t family) {
    if (family != PLAT_AF_INET && family != PLAT_AF_INET6) {
        return PLAT_INVALID_SOCKET;
    }
    SOCKET sock = socket(family == PLAT_AF_INET6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (sock == INVALID_SOCKET) {
        return PLAT_INVALID_SOCKET;
    }
    // One family per socket: IPv4 sources never arrive as mapped addresses.
    DWORD on = 1;
    if (family == PLAT_AF_INET6 && setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY,
                                              reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        closesocket(sock);
        return PLAT_INVALID_SOCKET;
    }
    return static_cast<plat_socket>(sock);
}

static int win_udp_bind_any_family(plat_socket sock, uint16_t family) {
    plat_address any = {};
    any.family = family;
    sockaddr_storage local;
    int length = system_address_of(any, &local);
    if (length == 0) {
        return -1;
    }
    return bind(static_cast<SOCKET>(sock), reinterpret_cast<const sockaddr*>(&local), length);
}

static plat_send_result win_udp_send_to(plat_socket sock, const void* data, int size,
                                        const plat_address* destination) {
    sockaddr_storage to;
    int length = system_address_of(*destination, &to);
    if (length == 0) {
        return PLAT_SEND_FAILED;
    }
    int sent = sendto(static_cast<SOCKET>(sock), static_cast<const char*>(data), size, 0,
                      reinterpret_cast<const sockaddr*>(&to), length);
    if (sent != SOCKET_ERROR) {
        return PLAT_SEND_OK;
    }
    return WSAGetLastError() == WSAETIMEDOUT ? PLAT_SEND_TIMED_OUT : PLAT_SEND_FAILED;
}

// Windows reports a datagram longer than the buffer as an error, WSAEMSGSIZE,
// after storing its first `size` bytes and its source: the datagram is then
// TRUNCATED, its source in `from` (of `from_size` bytes).
static plat_receive_status receive_into(plat_socket sock, void* data, int size, int* length,
                                        sockaddr* from, int from_size) {
    int from_length = from_size;
    int received =
        recvfrom(static_cast<SOCKET>(sock), static_cast<char*>(data), size, 0, from, &from_length);
    plat_receive_status status = PLAT_RECEIVE_DATAGRAM;
    if (received == SOCKET_ERROR) {
        if (WSAGetLastError() != WSAEMSGSIZE) {
            return PLAT_RECEIVE_FAILED;
        }
        status = PLAT_RECEIVE_TRUNCATED;
        received = size;
    }
    *length = received;
    return status;
}

static plat_receive_status win_udp_receive(plat_socket sock, void* data, int size, int* length,
                                           ipv4_socket_address* source) {
    sockaddr_in from = {};
    plat_receive_status status =
        receive_into(sock, data, size, length, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    if (status != PLAT_RECEIVE_FAILED) {
        std::memcpy(source, &from, sizeof(*source));
    }
    return status;
}

// As win_udp_receive: a longer datagram is an error after its first bytes.
static plat_receive_status win_udp_receive_from(plat_socket sock, void* data, int size, int* length,
                                                plat_address* source) {
    sockaddr_storage from = {};
    plat_receive_status status =
        receive_into(sock, data, size, length, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    if (status != PLAT_RECEIVE_FAILED) {
        library_address_of(from, source);
    }
    return status;
}

static int win_wait_readable(plat_socket sock, int32_t timeout_us) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(sock), &readable);
    timeval limit;
    limit.tv_sec = timeout_us / 1000000;
    limit.tv_usec = timeout_us % 1000000;
    int ready = select(0, &readable, nullptr, nullptr, &limit);
    if (ready == SOCKET_ERROR) {
        return -1;
    }
    return FD_ISSET(static_cast<SOCKET>(sock), &readable) ? 1 : 0;
}

static plat_event win_event_create() {
    return CreateEventA(nullptr, FALSE, TRUE, nullptr);
}

static void win_event_wait(plat_event event) {
    WaitForSingleObject(event, INFINITE);
}

static void win_event_set(plat_event event) {
    SetEvent(event);
}

static void win_event_close(plat_event event) {
    CloseHandle(event);
}

static plat_thread win_thread_start(plat_thread_body body, void* argument) {
    return CreateThread(nullptr, 0, body, argument, 0, nullptr);
}

static int win_threads_ended(const plat_thread* threads, int count) {
    DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(count), threads, TRUE, 0);
    if (waited < WAIT_OBJECT_0 + static_cast<DWORD>(count)) {
        return 1;
    }
    return waited == WAIT_TIMEOUT ? 0 : -1;
}

static void win_thread_wait(plat_thread thread) {
    WaitForSingleObject(thread, INFINITE);
}

static void win_thread_close(plat_thread thread) {
    CloseHandle(thread);
}

// The thread runs on; closing its handle only lets its object go when it ends.
static void win_thread_detach(plat_thread thread) {
    CloseHandle(thread);
}

// Sleep() lasts a whole timer tick, about 15.6 ms, unless the process raised
// the system timer's resolution. A high-resolution waitable timer (Windows 10
// 1803 and later) sleeps for close to the time asked without changing the
// system's timer. It is looked up at run time, so that the library still
// loads where it is missing. Where Sleep is already fine (a raised timer
// resolution, or Wine, whose timer waits go through its server and run
// longer than its Sleep), Sleep stays: the senders use Sleep until three
// pauses in a row have run more than 4 ms over, and the timer from then on.
typedef HANDLE(WINAPI* create_timer_function)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
static const DWORD HIGH_RESOLUTION_TIMER = 0x2; // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
static const DWORD TIMER_ALL_ACCESS_RIGHTS = 0x1F0003;
static const int64_t COARSE_OVERRUN_100NS = 40000; // 4 ms
static const int COARSE_PAUSES_IN_A_ROW = 3;

static create_timer_function find_timer_creator() {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr) {
        return nullptr;
    }
    FARPROC found = GetProcAddress(kernel, "CreateWaitableTimerExW");
    create_timer_function creator = nullptr;
    static_assert(sizeof(creator) == sizeof(found), "function pointers of one size");
    std::memcpy(&creator, &found, sizeof(creator));
    return creator;
}

static HANDLE open_sleep_timer() {
    static const create_timer_function creator = find_timer_creator();
    if (creator == nullptr) {
        return nullptr;
    }
    return creator(nullptr, nullptr, HIGH_RESOLUTION_TIMER, TIMER_ALL_ACCESS_RIGHTS);
}

static int64_t elapsed_100ns(const LARGE_INTEGER& start) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return (now.QuadPart - start.QuadPart) * 10000000 / frequency.QuadPart;
}

static int win_arm_timer(void* timer, int64_t due_100ns) {
    LARGE_INTEGER due;
    due.QuadPart = due_100ns;
    return SetWaitableTimer(static_cast<HANDLE>(timer), &due, 0, nullptr, nullptr, FALSE) ? 1 : 0;
}

plat_timer_arm g_plat_arm_timer = win_arm_timer;

// One pause of at least `wanted` 100 ns units on the timer.
static bool timer_sleep_100ns(int64_t wanted) {
    HANDLE timer = open_sleep_timer();
    if (timer == nullptr) {
        return false;
    }
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    bool slept = true;
    // Waits again should the timer fire a little early by the performance
    // counter, so that the pause stays a lower bound.
    for (int64_t left = wanted; left > 0; left = wanted - elapsed_100ns(start)) {
        // Negative: relative, in 100 ns units.
        if (g_plat_arm_timer(timer, -left) == 0 ||
            WaitForSingleObject(timer, INFINITE) != WAIT_OBJECT_0) {
            slept = false;
            break;
        }
    }
    CloseHandle(timer);
    return slept;
}

bool plat_timer_sleep_ms(uint32_t ms) {
    return timer_sleep_100ns(static_cast<int64_t>(ms) * 10000);
}

static std::atomic<int> g_coarse_pauses{0};
static std::atomic<bool> g_sleep_on_timer{false};

// A pause of `wanted` 100 ns units: on the timer once the process has
// switched to it, else a Sleep of `sleep_ms`.
static void win_pause(int64_t wanted, DWORD sleep_ms) {
    if (g_sleep_on_timer.load(std::memory_order_relaxed) && timer_sleep_100ns(wanted)) {
        return;
    }
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    Sleep(sleep_ms);
    if (elapsed_100ns(start) - wanted <= COARSE_OVERRUN_100NS) {
        g_coarse_pauses.store(0, std::memory_order_relaxed);
    } else if (g_coarse_pauses.fetch_add(1, std::memory_order_relaxed) + 1 >=
               COARSE_PAUSES_IN_A_ROW) {
        HANDLE timer = open_sleep_timer();
        if (timer != nullptr) {
            CloseHandle(timer);
            g_sleep_on_timer.store(true, std::memory_order_relaxed);
        }
    }
}

static void win_sleep_ms(uint32_t ms) {
    win_pause(static_cast<int64_t>(ms) * 10000, ms);
}

// Sleep takes whole milliseconds: it is given those that cover the pause.
static void win_sleep_us(uint32_t us) {
    if (us != 0) {
        win_pause(static_cast<int64_t>(us) * 10,
                  static_cast<DWORD>((static_cast<uint64_t>(us) + 999) / 1000));
    }
}

const char* plat_sleep_method() {
    return g_sleep_on_timer.load(std::memory_order_relaxed) ? "high-resolution waitable timer"
                                                            : "Sleep";
}

static bool win_random_fill(void* data, size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    for (size_t done = 0; done < size;) {
        unsigned int value = 0;
        if (rand_s(&value) != 0) {
            return false;
        }
        for (int i = 0; i < 4 && done < size; ++i, ++done) {
            bytes[done] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    return true;
}

static void* win_alloc(size_t size) {
    return HeapAlloc(GetProcessHeap(), 0, size);
}

static void win_release(void* block) {
    if (block != nullptr) {
        HeapFree(GetProcessHeap(), 0, block);
    }
}

// Windows stamps arrivals through SIO_TIMESTAMPING where the system has it
// (Windows 10 2004, Server 2022 and later; Wine and older systems refuse the
// request): each datagram then comes with SO_TIMESTAMP, its arrival on the
// performance counter (the library's counter), read through WSARecvMsg.
// The headers declare these only for new targets; the values are fixed.
const DWORD STAMPING_REQUEST = _WSAIOW(IOC_VENDOR, 235); // SIO_TIMESTAMPING
const ULONG STAMP_ARRIVALS = 0x1;                        // TIMESTAMPING_FLAG_RX
const INT ARRIVAL_STAMP_TYPE = 0x300A;                   // SO_TIMESTAMP

struct stamping_config { // TIMESTAMPING_CONFIG
    ULONG flags;
    USHORT departures_buffered;
};

// WSARecvMsg, once a socket has been given arrival stamps; null before.
static std::atomic<LPFN_WSARECVMSG> g_receive_message{nullptr};

static int win_udp_stamp_arrivals(plat_socket sock) {
    auto s = static_cast<SOCKET>(sock);
    stamping_config config = {STAMP_ARRIVALS, 0};
    DWORD returned = 0;
    if (WSAIoctl(s, STAMPING_REQUEST, &config, sizeof(config), nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
        return 0;
    }
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG receive_message = nullptr;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &receive_message,
                 sizeof(receive_message), &returned, nullptr, nullptr) != 0 ||
        receive_message == nullptr) {
        return 0;
    }
    g_receive_message.store(receive_message);
    return 1;
}

// receive_into through WSARecvMsg, with the arrival stamp where the system
// gave one; the same truncation rule.
static plat_receive_status receive_stamped(plat_socket sock, void* data, int size, int* length,
                                           sockaddr* from, int from_size, bool* stamped,
                                           int64_t* arrival_ticks) {
    *stamped = false;
    LPFN_WSARECVMSG receive_message = g_receive_message.load();
    if (receive_message == nullptr) {
        return receive_into(sock, data, size, length, from, from_size);
    }
    WSABUF buffer = {static_cast<ULONG>(size), static_cast<char*>(data)};
    union {
        WSACMSGHDR header;
        char bytes[WSA_CMSG_SPACE(sizeof(UINT64))];
    } control = {};
    WSAMSG message = {};
    message.name = from;
    message.namelen = from_size;
    message.lpBuffers = &buffer;
    message.dwBufferCount = 1;
    message.Control.len = sizeof(control.bytes);
    message.Control.buf = control.bytes;
    DWORD received = 0;
    plat_receive_status status = PLAT_RECEIVE_DATAGRAM;
    if (receive_message(static_cast<SOCKET>(sock), &message, &received, nullptr, nullptr) ==
        SOCKET_ERROR) {
        if (WSAGetLastError() != WSAEMSGSIZE) {
            return PLAT_RECEIVE_FAILED;
        }
        status = PLAT_RECEIVE_TRUNCATED;
        received = static_cast<DWORD>(size);
    }
    for (WSACMSGHDR* part = WSA_CMSG_FIRSTHDR(&message); part != nullptr;
         part = WSA_CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == ARRIVAL_STAMP_TYPE &&
            part->cmsg_len >= WSA_CMSG_LEN(sizeof(UINT64))) {
            UINT64 arrival = 0;
            std::memcpy(&arrival, WSA_CMSG_DATA(part), sizeof(arrival));
            *arrival_ticks = static_cast<int64_t>(arrival);
            *stamped = true;
        }
    }
    *length = static_cast<int>(received);
    return status;
}

static plat_receive_status win_udp_receive_stamped(plat_socket sock, void* data, int size,
                                                   int* length, ipv4_socket_address* source,
                                                   bool* stamped, int64_t* arrival_ticks) {
    sockaddr_in from = {};
    plat_receive_status status =
        receive_stamped(sock, data, size, length, reinterpret_cast<sockaddr*>(&from), sizeof(from),
                        stamped, arrival_ticks);
    if (status != PLAT_RECEIVE_FAILED) {
        std::memcpy(source, &from, sizeof(*source));
    }
    return status;
}

static plat_receive_status win_udp_receive_stamped_from(plat_socket sock, void* data, int size,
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

// Departures: Windows hands a departure stamp back (SIO_GET_TX_TIMESTAMP)
// only for a send that carried a stamp id of its own (SO_TIMESTAMP_ID
// through WSASendMsg), which the library's sends do not; so no departure is
// stamped and no report ever waits.
static int win_udp_stamp_departures(plat_socket) {
    return 0;
}

static plat_departure_status win_udp_read_departure(plat_socket, void*, int, int*, plat_address*,
                                                    int64_t*) {
    return PLAT_DEPARTURE_NONE;
}

platform_ops platform_defaults() {
    platform_ops ops;
    ops.net_start = win_net_start;
    ops.net_stop = win_net_stop;
    ops.lookup_host = win_lookup_host;
    ops.lookup_name = win_lookup_name;
    ops.lookup_name_ipv6 = win_lookup_name_ipv6;
    ops.parse_ipv6 = win_parse_ipv6;
    ops.interface_broadcasts = win_interface_broadcasts;
    ops.parse_address = win_parse_address;
    ops.counter_frequency = win_counter_frequency;
    ops.counter_ticks = win_counter_ticks;
    ops.udp_open = win_udp_open;
    ops.udp_bind_any = win_udp_bind_any;
    ops.udp_close = win_udp_close;
    ops.udp_grow_receive_buffer = win_udp_grow_receive_buffer;
    ops.udp_send = win_udp_send;
    ops.udp_open_family = win_udp_open_family;
    ops.udp_bind_any_family = win_udp_bind_any_family;
    ops.udp_send_to = win_udp_send_to;
    ops.udp_receive_from = win_udp_receive_from;
    ops.udp_receive_stamped_from = win_udp_receive_stamped_from;
    ops.wait_readable = win_wait_readable;
    ops.udp_receive = win_udp_receive;
    ops.udp_stamp_arrivals = win_udp_stamp_arrivals;
    ops.udp_receive_stamped = win_udp_receive_stamped;
    ops.udp_stamp_departures = win_udp_stamp_departures;
    ops.udp_read_departure = win_udp_read_departure;
    ops.event_create = win_event_create;
    ops.event_wait = win_event_wait;
    ops.event_set = win_event_set;
    ops.event_close = win_event_close;
    ops.thread_start = win_thread_start;
    ops.threads_ended = win_threads_ended;
    ops.thread_wait = win_thread_wait;
    ops.thread_close = win_thread_close;
    ops.thread_detach = win_thread_detach;
    ops.sleep_ms = win_sleep_ms;
    ops.sleep_us = win_sleep_us;
    ops.random_fill = win_random_fill;
    ops.alloc = win_alloc;
    ops.release = win_release;
    return ops;
}

platform_ops g_platform = platform_defaults();

uint16_t plat_htons(uint16_t value) {
    return htons(value);
}

uint32_t plat_htonl(uint32_t value) {
    return htonl(value);
}

#endif
