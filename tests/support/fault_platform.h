// A platform table for fault tests: every entry that takes or gives back a
// resource, or that can fail, is wrapped around the real operation. The
// wrappers count what is live (socket-layer starts, sockets, events, threads,
// heap blocks) and make chosen calls fail the way the real entry fails. The
// heap entries are the counting_heap's, with this table's failure rules.
//
// A wait that lasts seconds beyond its limit fails the test at once, and it
// and every later wait report failure, so a run whose waits were given the
// wrong unit ends after its first one.
#ifndef SORVANE_TESTS_FAULT_PLATFORM_H
#define SORVANE_TESTS_FAULT_PLATFORM_H

#include "platform_fakes.h"
#include "sorvane.h"
#include "unit_heap.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

enum fault_entry {
    FAULT_NET_START,     // fails with a non-zero result
    FAULT_UDP_OPEN,      // gives PLAT_INVALID_SOCKET
    FAULT_UDP_BIND,      // gives -1
    FAULT_WAIT_READABLE, // gives -1
    FAULT_UDP_SEND,      // gives the chosen plat_send_result
    FAULT_THREAD_START,  // gives a null thread; nothing runs
    FAULT_EVENT_CREATE,  // gives a null event
    FAULT_ALLOC,         // gives null
    FAULT_ENTRY_COUNT
};

const char* fault_entry_name(fault_entry entry);

// Fail every matching call from the first one chosen on.
const int FAULT_ALWAYS = -1;

struct fault_counts {
    int calls[FAULT_ENTRY_COUNT];
    int failures[FAULT_ENTRY_COUNT]; // calls made to fail
    int net_started;                 // successful starts
    int net_stopped;
    int sockets_opened;
    int sockets_closed;
    int events_created;
    int events_closed;
    int threads_started;
    int threads_waited;
    int threads_closed;
    int blocks_allocated; // by the library; host blocks are not counted here
    int blocks_released;
    int sends_ok;
    int sends_beyond_limit;
    int waits_overrun; // waits that lasted seconds beyond their limit
    int live_blocks;   // library and host blocks not yet released
    // Calls on something that was never handed out or is already gone. The
    // real operation is skipped where it would touch freed memory.
    int foreign_releases;
    int stale_socket_uses;
    int stale_event_uses;
    int stale_thread_uses;
};

class fault_platform {
  public:
    fault_platform();
    ~fault_platform();
    fault_platform(const fault_platform&) = delete;
    fault_platform& operator=(const fault_platform&) = delete;

    // Calls `first` to `first + times - 1` of `entry` (counted from 1, per
    // entry) fail; FAULT_ALWAYS as `times` fails every later call as well.
    void fail(fault_entry entry, int first, int times = 1);
    // The same, counting only allocations of exactly `size` bytes.
    void fail_alloc_of_size(size_t size, int first, int times = 1);
    // Sends fail with `how` (PLAT_SEND_TIMED_OUT or PLAT_SEND_FAILED).
    void fail_send(plat_send_result how, int first, int times = 1);

    // The clock runs `factor` times faster from now on, so that the 1.5 s
    // grace of a run passes in a few real passes. Sleeps and waits stay real.
    void speed_up_clock(int factor);
    // The library clock (microseconds, 32 bits) reads 2^32 - micros_before
    // now, so that it wraps to 0 that long from now.
    void wrap_clock_in(uint32_t micros_before);

    // A run may call udp_send at most `most` times. The call after that fails
    // the test at once, and it and every later send fail as PLAT_SEND_FAILED
    // (whatever else is armed), so each sender drops its target and a
    // runaway run ends in moments instead of sending until a time-out.
    void limit_sends(int most);

    // Adds a hook that runs before every wrapped call of a fault_entry (with
    // the size for allocations, else 0), on the calling thread, without any
    // lock held.
    void on_call(std::function<void(fault_entry, size_t)> hook);

    // A block on the library's heap as a host allocates it for a target
    // record: tracked as live, never failed, not counted as a library call.
    void* host_alloc(size_t size);

    fault_counts counts() const;

    // Every socket, event, thread, socket-layer start and heap block is given
    // back, and nothing was used after it was given back.
    ::testing::AssertionResult nothing_left() const;

    // The wrappers' bodies; public so that the plain function pointers of the
    // table can reach the active instance.
    struct rule {
        fault_entry entry;
        size_t size; // 0: any size
        int first;
        int times;
        plat_send_result send_result;
        int seen;
    };
    bool should_fail(fault_entry entry, size_t size, plat_send_result* send_result);
    bool beyond_send_limit();
    void before_call(fault_entry entry, size_t size);

    platform_ops real;
    mutable std::mutex lock;
    fault_counts tally;
    std::vector<rule> rules;
    std::vector<std::function<void(fault_entry, size_t)>> hooks;
    std::set<plat_socket> live_sockets;
    std::set<plat_event> live_events;
    std::set<plat_thread> live_threads;
    int64_t clock_base;
    int clock_factor;
    int64_t clock_offset; // ticks added to every reading
    int send_limit;       // -1: none
    int sends_seen;

  private:
    platform_guard guard;
    // Wraps alloc and release; declared after the guard, so it is set up
    // after the real table was saved and gone before it is restored.
    counting_heap heap;
};

// One target as a host writes it: `host` is copied byte for byte into the
// 16-byte field (longer text is cut, shorter text is NUL-padded).
struct host_target {
    std::string host;
    uint16_t port;
    uint32_t id;
};

// A linked list of host records, each a block of its own taken with
// host_alloc; null for an empty list.
probe_target* make_host_list(fault_platform& platform, const std::vector<host_target>& targets);

// The records of a list in list order.
std::vector<probe_target*> list_records(probe_target* head);

// Releases a list that stayed the host's (sorvane returned null).
void release_host_list(probe_target* head);

#endif
