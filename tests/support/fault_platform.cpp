#include "fault_platform.h"

#include "engine/clock.h"

#include <cstring>

namespace {

// The fakes are plain functions without a context argument, so they find their fault_platform
// here. They dereference it unchecked.
fault_platform* g_active = nullptr;

int fake_net_start(uint16_t version) {
    g_active->before_call(FAULT_NET_START, 0);
    if (g_active->should_fail(FAULT_NET_START, 0, nullptr)) {
        return 10091; // the system is not ready
    }
    int started = g_active->real.net_start(version);
    if (started == 0) {
        // Only a successful start is counted, since only that one has to be matched by a stop.
        std::lock_guard<std::mutex> held(g_active->lock);
        ++g_active->tally.net_started;
    }
    return started;
}

void fake_net_stop() {
    {
        std::lock_guard<std::mutex> held(g_active->lock);
        ++g_active->tally.net_stopped;
    }
    g_active->real.net_stop();
}

// A reading of the real counter on this table's clock.
int64_t fake_ticks_of(int64_t ticks) {
    std::lock_guard<std::mutex> held(g_active->lock);
    return g_active->clock_base + (ticks - g_active->clock_base) * g_active->clock_factor +
           g_active->clock_offset;
}

int64_t fake_counter_ticks() {
    return fake_ticks_of(g_active->real.counter_ticks());
}

plat_socket fake_udp_open() {
    g_active->before_call(FAULT_UDP_OPEN, 0);
    if (g_active->should_fail(FAULT_UDP_OPEN, 0, nullptr)) {
        return PLAT_INVALID_SOCKET;
    }
    plat_socket sock = g_active->real.udp_open();
    if (sock != PLAT_INVALID_SOCKET) {
        std::lock_guard<std::mutex> held(g_active->lock);
        ++g_active->tally.sockets_opened;
        g_active->live_sockets.insert(sock);
    }
    return sock;
}

// Counts the use of a socket that is not open but does not stop the call, unlike event_is_live()
// and thread_is_live(), whose callers turn a stale handle away.
void note_socket_use(plat_socket sock) {
    std::lock_guard<std::mutex> held(g_active->lock);
    if (g_active->live_sockets.count(sock) == 0) {
        ++g_active->tally.stale_socket_uses;
    }
}

int fake_udp_bind_any(plat_socket sock) {
    g_active->before_call(FAULT_UDP_BIND, 0);
    note_socket_use(sock);
    if (g_active->should_fail(FAULT_UDP_BIND, 0, nullptr)) {
        return -1;
    }
    return g_active->real.udp_bind_any(sock);
}

void fake_udp_close(plat_socket sock) {
    {
        std::lock_guard<std::mutex> held(g_active->lock);
        // The socket leaves the set before the real close. Once closed, its number may be given
        // out again, and erasing it afterwards could remove the entry another thread's
        // fake_udp_open() had just made. A second close ends here and cannot hit a newer socket
        // with the same number.
        if (g_active->live_sockets.erase(sock) == 0) {
            ++g_active->tally.stale_socket_uses;
            return;
        }
        ++g_active->tally.sockets_closed;
    }
    g_active->real.udp_close(sock);
}

plat_send_result fake_udp_send(plat_socket sock, const void* data, int size,
                               const ipv4_socket_address* destination) {
    g_active->before_call(FAULT_UDP_SEND, 0);
    note_socket_use(sock);
    plat_send_result how = PLAT_SEND_FAILED;
    bool failing = g_active->should_fail(FAULT_UDP_SEND, 0, &how);
    // Asked even when a rule already fails this send, so injected failures use up the limit too.
    // Past the limit the result is PLAT_SEND_FAILED, whatever result the rule chose.
    if (g_active->beyond_send_limit()) {
        return PLAT_SEND_FAILED;
    }
    if (failing) {
        return how;
    }
    plat_send_result sent = g_active->real.udp_send(sock, data, size, destination);
    if (sent == PLAT_SEND_OK) {
        std::lock_guard<std::mutex> held(g_active->lock);
        ++g_active->tally.sends_ok;
    }
    return sent;
}

// Far beyond any delay of a loaded machine, far below what a wait given the
// wrong unit lasts (milliseconds taken for microseconds: 1000 times as long).
const int64_t WAIT_OVERRUN_US = 5000000;

int fake_wait_readable(plat_socket sock, int32_t timeout_us) {
    g_active->before_call(FAULT_WAIT_READABLE, 0);
    note_socket_use(sock);
    if (g_active->should_fail(FAULT_WAIT_READABLE, 0, nullptr)) {
        return -1;
    }
    // Once one wait has overrun, later ones fail without waiting, so a run with a wrong timeout
    // does not sit through each of them.
    if (g_active->counts().waits_overrun > 0) {
        return -1;
    }
    const platform_ops& real = g_active->real;
    int64_t started = real.counter_ticks();
    int ready = real.wait_readable(sock, timeout_us);
    // Measured with the real counter, because the fake one may be sped up or shifted. At
    // 10,000,000 ticks a second, 60,000,000 ticks are 6,000,000 us, which is too long for a
    // timeout of 100,000 us, where the bound is 5,100,000.
    int64_t waited_us = (real.counter_ticks() - started) * 1000000 / real.counter_frequency();
    if (waited_us > timeout_us + WAIT_OVERRUN_US) {
        {
            std::lock_guard<std::mutex> held(g_active->lock);
            ++g_active->tally.waits_overrun;
        }
        ADD_FAILURE() << "a wait of at most " << timeout_us << " us lasted " << waited_us
                      << " us; this and every later wait fail";
        return -1;
    }
    return ready;
}

// Receiving has no fault entry: no hook runs and no rule applies, and only the use of a stale
// socket is noted.
plat_receive_status fake_udp_receive(plat_socket sock, void* data, int size, int* length,
                                     ipv4_socket_address* source) {
    note_socket_use(sock);
    return g_active->real.udp_receive(sock, data, size, length, source);
}

int fake_udp_stamp_arrivals(plat_socket sock) {
    note_socket_use(sock);
    return g_active->real.udp_stamp_arrivals(sock);
}

// The system's arrival stamp is on the real counter: moved onto this
// table's clock as fake_counter_ticks moves every reading.
plat_receive_status fake_udp_receive_stamped(plat_socket sock, void* data, int size, int* length,
                                             ipv4_socket_address* source, bool* stamped,
                                             int64_t* arrival_ticks) {
    note_socket_use(sock);
    plat_receive_status received = g_active->real.udp_receive_stamped(
        sock, data, size, length, source, stamped, arrival_ticks);
    if (*stamped) {
        *arrival_ticks = fake_ticks_of(*arrival_ticks);
    }
    return received;
}

int fake_udp_stamp_departures(plat_socket sock) {
    note_socket_use(sock);
    return g_active->real.udp_stamp_departures(sock);
}

// Departure stamps, like arrival stamps, moved onto this table's clock.
plat_departure_status fake_udp_read_departure(plat_socket sock, void* payload, int size,
                                              int* length, plat_address* destination,
                                              int64_t* departure_ticks) {
    note_socket_use(sock);
    plat_departure_status read = g_active->real.udp_read_departure(sock, payload, size, length,
                                                                   destination, departure_ticks);
    if (read == PLAT_DEPARTURE_STAMPED) {
        *departure_ticks = fake_ticks_of(*departure_ticks);
    }
    return read;
}

plat_event fake_event_create() {
    g_active->before_call(FAULT_EVENT_CREATE, 0);
    if (g_active->should_fail(FAULT_EVENT_CREATE, 0, nullptr)) {
        return nullptr;
    }
    plat_event event = g_active->real.event_create();
    if (event != nullptr) {
        std::lock_guard<std::mutex> held(g_active->lock);
        ++g_active->tally.events_created;
        g_active->live_events.insert(event);
    }
    return event;
}

// A stale event is counted here and the caller skips the real call, so waiting on a closed event
// returns at once.
bool event_is_live(plat_event event) {
    std::lock_guard<std::mutex> held(g_active->lock);
    if (g_active->live_events.count(event) == 0) {
        ++g_active->tally.stale_event_uses;
        return false;
    }
    return true;
}

void fake_event_wait(plat_event event) {
    if (event_is_live(event)) {
        g_active->real.event_wait(event);
    }
}

void fake_event_set(plat_event event) {
    if (event_is_live(event)) {
        g_active->real.event_set(event);
    }
}

void fake_event_close(plat_event event) {
    {
        std::lock_guard<std::mutex> held(g_active->lock);
        // Erased before the real close for the same reason as in fake_udp_close(): the handle
        // value may be reused as soon as it is closed.
        if (g_active->live_events.erase(event) == 0) {
            ++g_active->tally.stale_event_uses;
            return;
        }
        ++g_active->tally.events_closed;
    }
    g_active->real.event_close(event);
}

plat_thread fake_thread_start(plat_thread_body body, void* argument) {
    g_active->before_call(FAULT_THREAD_START, 0);
    if (g_active->should_fail(FAULT_THREAD_START, 0, nullptr)) {
        return nullptr;
    }
    plat_thread thread = g_active->real.thread_start(body, argument);
    if (thread != nullptr) {
        std::lock_guard<std::mutex> held(g_active->lock);
        ++g_active->tally.threads_started;
        g_active->live_threads.insert(thread);
    }
    return thread;
}

bool thread_is_live(plat_thread thread) {
    std::lock_guard<std::mutex> held(g_active->lock);
    if (g_active->live_threads.count(thread) == 0) {
        ++g_active->tally.stale_thread_uses;
        return false;
    }
    return true;
}

int fake_threads_ended(const plat_thread* threads, int count) {
    for (int i = 0; i < count; ++i) {
        // Null entries are allowed and passed on as they are. The first stale handle makes the
        // whole query fail with -1 before the real platform sees the array.
        if (threads[i] != nullptr && !thread_is_live(threads[i])) {
            return -1;
        }
    }
    return g_active->real.threads_ended(threads, count);
}

void fake_thread_wait(plat_thread thread) {
    if (!thread_is_live(thread)) {
        return;
    }
    // Waits without the lock: the thread being waited for may need it for its own platform calls,
    // and holding it here would deadlock. The wait is counted only once it has returned, and the
    // thread stays in the live set until it is closed.
    g_active->real.thread_wait(thread);
    std::lock_guard<std::mutex> held(g_active->lock);
    ++g_active->tally.threads_waited;
}

void fake_thread_close(plat_thread thread) {
    {
        std::lock_guard<std::mutex> held(g_active->lock);
        if (g_active->live_threads.erase(thread) == 0) {
            ++g_active->tally.stale_thread_uses;
            return;
        }
        ++g_active->tally.threads_closed;
    }
    g_active->real.thread_close(thread);
}

} // namespace

const char* fault_entry_name(fault_entry entry) {
    // Indexed by the fault_entry value, so the order of the names has to follow the enumerators.
    static const char* const names[FAULT_ENTRY_COUNT] = {
        "net_start", "udp_open",     "udp_bind_any", "wait_readable",
        "udp_send",  "thread_start", "event_create", "alloc"};
    return entry < FAULT_ENTRY_COUNT ? names[entry] : "?";
}

fault_platform::fault_platform()
    : real(platform_defaults()), tally(), clock_base(0), clock_factor(1), clock_offset(0),
      send_limit(-1), sends_seen(0) {
    if (g_active != nullptr) {
        ADD_FAILURE() << "only one fault_platform may be active";
    }
    g_active = this;
    g_platform.net_start = fake_net_start;
    g_platform.net_stop = fake_net_stop;
    g_platform.counter_ticks = fake_counter_ticks;
    g_platform.udp_open = fake_udp_open;
    g_platform.udp_bind_any = fake_udp_bind_any;
    g_platform.udp_close = fake_udp_close;
    g_platform.udp_send = fake_udp_send;
    g_platform.wait_readable = fake_wait_readable;
    g_platform.udp_receive = fake_udp_receive;
    g_platform.udp_stamp_arrivals = fake_udp_stamp_arrivals;
    g_platform.udp_receive_stamped = fake_udp_receive_stamped;
    g_platform.udp_stamp_departures = fake_udp_stamp_departures;
    g_platform.udp_read_departure = fake_udp_read_departure;
    g_platform.event_create = fake_event_create;
    g_platform.event_wait = fake_event_wait;
    g_platform.event_set = fake_event_set;
    g_platform.event_close = fake_event_close;
    g_platform.thread_start = fake_thread_start;
    g_platform.threads_ended = fake_threads_ended;
    g_platform.thread_wait = fake_thread_wait;
    g_platform.thread_close = fake_thread_close;
    heap.decide_failures([this](size_t size) {
        before_call(FAULT_ALLOC, size);
        return should_fail(FAULT_ALLOC, size, nullptr);
    });
}

// Threads that call through g_platform must have ended by now: until the guard restores the table
// its entries are still the fakes, which would dereference a null g_active.
fault_platform::~fault_platform() {
    // The guard member restores the table after this body has run.
    g_active = nullptr;
}

// A rule counts matching calls from the moment it is added, not from the start of the run, so
// first = 1 means the next such call. The size 0 stored here matches any size.
void fault_platform::fail(fault_entry entry, int first, int times) {
    std::lock_guard<std::mutex> held(lock);
    rules.push_back(rule{entry, 0, first, times, PLAT_SEND_FAILED, 0});
}

void fault_platform::fail_alloc_of_size(size_t size, int first, int times) {
    std::lock_guard<std::mutex> held(lock);
    rules.push_back(rule{FAULT_ALLOC, size, first, times, PLAT_SEND_FAILED, 0});
}

void fault_platform::fail_send(plat_send_result how, int first, int times) {
    std::lock_guard<std::mutex> held(lock);
    rules.push_back(rule{FAULT_UDP_SEND, 0, first, times, how, 0});
}

// Time gained by the factor counts from this moment: at a real reading equal to clock_base the
// fake clock shows clock_base plus the offset, so a first call causes no jump.
void fault_platform::speed_up_clock(int factor) {
    int64_t now = real.counter_ticks();
    std::lock_guard<std::mutex> held(lock);
    clock_base = now;
    clock_factor = factor;
}

// Moves the clock forward so that its 32-bit microsecond reading wraps to 0 after micros_before
// more microseconds. For 5,000,000 the wanted reading is 4,289,967,296; with the clock at
// 10,000,000 it moves ahead by 4,279,967,296.
void fault_platform::wrap_clock_in(uint32_t micros_before) {
    const int64_t frequency = real.counter_frequency();
    // Read before the lock is taken: a reading that goes through fake_counter_ticks() needs the
    // same lock, which is not recursive.
    const uint32_t now_us = clock_micros();
    const uint32_t wanted_us = 0u - micros_before;
    // Unsigned arithmetic: how far ahead of the clock the wanted reading is.
    const uint64_t ahead_us = static_cast<uint32_t>(wanted_us - now_us);
    std::lock_guard<std::mutex> held(lock);
    // Multiplying first keeps the fraction of a microsecond. ahead_us is below 2^32, so the
    // product fits in 64 signed bits for frequencies up to 2^31.
    clock_offset += static_cast<int64_t>(ahead_us) * frequency / 1000000;
}

// The limit covers sends since construction, not since this call: after 30 sends, a limit of 100
// leaves 70. A negative value means no limit.
void fault_platform::limit_sends(int most) {
    std::lock_guard<std::mutex> held(lock);
    send_limit = most;
}

bool fault_platform::beyond_send_limit() {
    int beyond = 0;
    int limit = 0;
    {
        std::lock_guard<std::mutex> held(lock);
        ++sends_seen;
        if (send_limit < 0 || sends_seen <= send_limit) {
            return false;
        }
        beyond = ++tally.sends_beyond_limit;
        limit = send_limit;
    }
    // Reported once only. With a limit of 3 the fourth send adds the test failure, and the fifth
    // and later ones just fail.
    if (beyond == 1) {
        ADD_FAILURE() << "udp_send called more than the " << limit
                      << " times this run may send: a runaway run; every later send fails";
    }
    return true;
}

void fault_platform::on_call(std::function<void(fault_entry, size_t)> call_hook) {
    std::lock_guard<std::mutex> held(lock);
    hooks.push_back(std::move(call_hook));
}

void* fault_platform::host_alloc(size_t size) {
    return heap.host_alloc(size);
}

fault_counts fault_platform::counts() const {
    fault_counts copy;
    {
        std::lock_guard<std::mutex> held(lock);
        copy = tally;
    }
    // The heap keeps its own counts, read after the lock is released, so the two halves form one
    // consistent picture only when no other thread is working.
    copy.blocks_allocated = heap.allocations();
    copy.blocks_released = heap.releases();
    copy.live_blocks = static_cast<int>(heap.live());
    copy.foreign_releases = heap.foreign_releases();
    return copy;
}

// Counts the call, then offers it to the rules. A rule with first = 3 and times = 2 fails its
// third and fourth matching calls; FAULT_ALWAYS keeps failing from first onwards. When no rule
// hits, *send_result is left untouched.
bool fault_platform::should_fail(fault_entry entry, size_t size, plat_send_result* send_result) {
    std::lock_guard<std::mutex> held(lock);
    ++tally.calls[entry];
    bool failing = false;
    for (rule& candidate : rules) {
        if (candidate.entry != entry || (candidate.size != 0 && candidate.size != size)) {
            continue;
        }
        // Each matching rule counts the call even if an earlier one has already failed it, so
        // overlapping rules keep their own numbering. The earliest added rule that hits decides
        // the send result.
        int call = ++candidate.seen;
        bool hit = call >= candidate.first &&
                   (candidate.times == FAULT_ALWAYS || call < candidate.first + candidate.times);
        if (hit && !failing) {
            failing = true;
            if (send_result != nullptr) {
                *send_result = candidate.send_result;
            }
        }
    }
    if (failing) {
        ++tally.failures[entry];
    }
    return failing;
}

void fault_platform::before_call(fault_entry entry, size_t size) {
    std::vector<std::function<void(fault_entry, size_t)>> copy;
    {
        std::lock_guard<std::mutex> held(lock);
        // Hooks run on a copy and without the lock, so a hook may itself call fail() or on_call().
        // A rule it adds already applies to the current call, because should_fail() comes
        // afterwards; a hook it adds runs from the next call on.
        copy = hooks;
    }
    for (const auto& hook : copy) {
        hook(entry, size);
    }
}

::testing::AssertionResult fault_platform::nothing_left() const {
    fault_counts now = counts();
    std::string left;
    auto check = [&left](const char* what, int value) {
        // A negative difference counts as well: one start and two stops are reported as
        // net_refs=-1.
        if (value != 0) {
            left += std::string(" ") + what + "=" + std::to_string(value);
        }
    };
    check("net_refs", now.net_started - now.net_stopped);
    check("sockets", now.sockets_opened - now.sockets_closed);
    check("events", now.events_created - now.events_closed);
    check("threads_not_closed", now.threads_started - now.threads_closed);
    check("threads_not_waited", now.threads_started - now.threads_waited);
    check("heap_blocks", now.live_blocks);
    check("foreign_releases", now.foreign_releases);
    check("stale_socket_uses", now.stale_socket_uses);
    check("stale_event_uses", now.stale_event_uses);
    check("stale_thread_uses", now.stale_thread_uses);
    if (left.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "left over:" << left;
}

// Builds the list in the order of targets. If an allocation fails, the test failure is recorded
// and the records made so far are returned, still properly ended. The caller frees them with
// release_host_list().
probe_target* make_host_list(fault_platform& platform, const std::vector<host_target>& targets) {
    probe_target* head = nullptr;
    probe_target** link = &head;
    for (const host_target& wanted : targets) {
        auto* record = static_cast<probe_target*>(platform.host_alloc(sizeof(probe_target)));
        if (record == nullptr) {
            ADD_FAILURE() << "host record not allocated";
            break;
        }
        // Zeroing ends the list at this record until another is linked, and terminates a host name
        // shorter than the field. A name of SORVANE_HOST_SIZE bytes or more is cut to fill it,
        // with no zero at the end.
        std::memset(record, 0, sizeof(*record));
        record->id = wanted.id;
        record->status = -7; // whatever the host left there
        record->address = 0x01020304u;
        std::memcpy(record->host, wanted.host.data(),
                    wanted.host.size() < SORVANE_HOST_SIZE ? wanted.host.size()
                                                           : SORVANE_HOST_SIZE);
        record->port = wanted.port;
        *link = record;
        // link points at the next field to fill, so the first record needs no special case.
        link = &record->next;
    }
    return head;
}

// The pointers are borrowed from the list and dangle once release_host_list() has run.
std::vector<probe_target*> list_records(probe_target* head) {
    std::vector<probe_target*> records;
    for (probe_target* record = head; record != nullptr; record = record->next) {
        records.push_back(record);
    }
    return records;
}

void release_host_list(probe_target* head) {
    while (head != nullptr) {
        // Read before the release, after which the record must not be touched.
        probe_target* next = head->next;
        g_platform.release(head);
        head = next;
    }
}
