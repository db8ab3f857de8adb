/*
 * sorvane: measures the UDP path to a set of echo endpoints and ranks them.
 *
 * A host builds a linked list of probe_target records, calls sorvane(), reads
 * the returned probe_result and releases it, together with the target records,
 * with sorvanefree().
 *
 * Rounds. One round sends 5 probes to every usable target, so a target gets
 * rounds * 5 probes (probe_result.expected_replies) and a target without loss
 * returns that many replies. Rounds below 1 count as 1; there is no upper
 * clamp, but every reply of the run is held until the end (about 40 bytes for
 * each of rounds * 10 slots per usable target), so keep rounds in the
 * thousands at most.
 *
 * Blocking. sorvane() blocks the calling thread for the whole run and cannot
 * be cancelled: first the name look-ups, one after another, each through the
 * system's resolver (a dotted IPv4 text needs none; a slow name server delays
 * the run by the sum of its answers, before anything is sent), then about
 * 10 ms + ceil(N/2) * (10 * rounds + 5) ms of sending for N usable targets,
 * then 1.5 s of waiting for late replies. With no usable target it returns
 * after the look-ups.
 *
 * Threads. The call may be made from any thread, but only one run at a time
 * per process: a call made while another call's exchange runs returns at
 * once with run status 5 and sends nothing, so hosts that call from several
 * threads serialise the calls. Callbacks run on the thread that called
 * sorvane(), before it returns. The library keeps no pointer to a result
 * after returning it: sorvanefree() may be called from any thread, once per
 * result, also while another run is in progress.
 *
 * Callbacks must return normally: do not let a C++ exception, longjmp() or
 * a language runtime's unwinding leave a callback through the library's
 * frames. (A C++ exception of the library's own runtime is caught around
 * on_outcomes and dropped; one from another compiler's runtime, or a
 * longjmp(), cannot be caught at all.) Catch everything inside the callback
 * and keep the error for after the call. A callback must not free the
 * result it is shown.
 *
 * Statuses after the call, by run status (probe_result.status):
 *   0 (the exchange completed): every target reads 0 (at least one valid
 *     reply) or 8 (PROBE_ERR_NO_REPLY). A target that was unresolvable (101),
 *     a duplicate (102) or failed to send (6) also reads 8 now, so after a
 *     completed run a duplicate cannot be told from a silent target by its
 *     status: a host that needs to know compares the addresses it gets back.
 *   1, 2, 3 (no socket): 0, 101, 102; nothing was sent.
 *   4 (no usable target): 101, 102; nothing was sent.
 *   5 (the exchange failed, or another run was in progress): 0, 6, 101, 102.
 * A target whose status is not 0 has replies 0 and all figures 0.0.
 * Duplicates are decided by address alone: two targets at one address with
 * different ports make the second a duplicate. To measure several ports of
 * one address, put each port into a run of its own, one run after another.
 *
 * Memory. Every probe_target is a block of its own, allocated on the heap
 * that sorvanefree() frees it from: on Windows the process heap,
 * HeapAlloc(GetProcessHeap(), 0, sizeof(probe_target)); elsewhere malloc()
 * of the process's C library. On Windows a C runtime's malloc() (msvcrt,
 * ucrt, a static runtime) draws on another heap: sorvanefree() cannot free
 * such a block and it leaks silently. With the call the records pass to the
 * library, and sorvanefree() frees them with the result; only when sorvane()
 * returns NULL do they stay the host's, to free with HeapFree() or free().
 *
 *     #include <string.h>
 *     #ifdef _WIN32
 *     #include <windows.h>
 *     #define TARGET_ALLOC(n) HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (n))
 *     #define TARGET_FREE(p) HeapFree(GetProcessHeap(), 0, (p))
 *     #else
 *     #include <stdlib.h>
 *     #define TARGET_ALLOC(n) calloc(1, (n))
 *     #define TARGET_FREE(p) free(p)
 *     #endif
 *
 *     probe_target* t = (probe_target*)TARGET_ALLOC(sizeof *t);
 *     probe_result* r;
 *     if (t == NULL) return;
 *     t->id = 1;
 *     strcpy(t->host, "192.0.2.7");
 *     t->port = 7;
 *     t->next = NULL;
 *     r = sorvane(t, 10, NULL, NULL);
 *     if (r == NULL) { TARGET_FREE(t); return; }   (the records stay yours)
 *     ... read r->status, r->results (best first), t->status ...
 *     sorvanefree(r);                              (frees r, its results and t)
 *
 * Plain C: the header compiles as C89 to C17 and as C++98 to C++20.
 */
#ifndef SORVANE_H
#define SORVANE_H

/* Version of this header and of the library built with it. */
#define SORVANE_VERSION_MAJOR 0
#define SORVANE_VERSION_MINOR 1
#define SORVANE_VERSION_PATCH 0
#define SORVANE_VERSION_STRING "0.1.0"

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
/* The DLL's exports and their ordinals come from its .def file. */
#define SORVANE_CALL __cdecl
#define SORVANE_API
#else
#define SORVANE_CALL
#if defined(SORVANE_BUILDING)
#define SORVANE_API __attribute__((visibility("default")))
#else
#define SORVANE_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. A run status is stored in probe_result.status, a target
 * status in probe_target.status. No other values occur; there is no 7. */
enum {
    PROBE_OK = 0,               /* run: no failure; target: usable / answered */
    PROBE_ERR_WINSOCK = 1,      /* run: the socket layer could not be started */
    PROBE_ERR_SOCKET = 2,       /* run: the UDP socket could not be created */
    PROBE_ERR_BIND = 3,         /* run: the UDP socket could not be bound */
    PROBE_ERR_NO_TARGETS = 4,   /* run: no target was usable; nothing was sent */
    PROBE_ERR_SELECT = 5,       /* run: waiting for replies failed, or the
                                   exchange could not set up what it needs to
                                   collect them (capture array, queue lock,
                                   sender threads, a run too large to hold),
                                   or another call's exchange was running in
                                   the process: this call sent nothing */
    PROBE_ERR_SEND = 6,         /* target: sending a probe failed */
    PROBE_ERR_NO_REPLY = 8,     /* target: no valid reply was credited */
    PROBE_ERR_UNRESOLVED = 101, /* target: the host text gave no IPv4 address */
    PROBE_ERR_DUPLICATE = 102   /* target: same address as an earlier target */
};

#define SORVANE_HOST_SIZE 16

/* One target, supplied by the host. The library writes only status and
 * address. Windows (32-bit) layout: 36 bytes. */
typedef struct probe_target {
    uint32_t id;                    /* host's identifier (unique per list) */
    int32_t status;                 /* written by the library */
    uint32_t address;               /* IPv4, network order; 0xFFFFFFFF if unresolved */
    char host[SORVANE_HOST_SIZE];   /* name or dotted IPv4, NUL inside the field */
    uint16_t port;                  /* UDP echo port, host order */
    struct probe_target* next;      /* NULL ends the list */
} probe_target;

/* The outcome for one target. Windows (32-bit) layout: 56 bytes. */
typedef struct target_result {
    probe_target* target; /* the host's record this result describes */
    int32_t replies;      /* valid replies credited */
    double mean_ms;       /* round-trip time: mean */
    double rms_ms;        /* round-trip time: root mean square */
    double stddev_ms;     /* round-trip time: population standard deviation */
    double loss_percent;  /* whole number; negative with duplicated echoes */
    double score;         /* lower is better */
    struct target_result* next;
} target_result;

/* The outcome of one run. Windows (32-bit) layout: 64 bytes. The run figures
 * describe the targets that answered. */
typedef struct probe_result {
    probe_target* targets;  /* the list as passed in, host order */
    int32_t status;         /* run status */
    int32_t expected_replies; /* rounds * 5: probes sent to each usable target */
    double mean_ms;
    double rms_ms;
    double stddev_ms;
    double loss_percent;
    double score;
    target_result* results; /* ranked: best first, failed targets last */
} probe_result;

/* Callbacks run on the calling thread before sorvane() returns, when every
 * value is final: on_target once per target in ranked order, then
 * on_summary once. Either may be NULL. */
typedef void(SORVANE_CALL* target_callback)(target_result* result);
typedef void(SORVANE_CALL* summary_callback)(probe_result* result);

/* Runs one measurement. targets may be NULL (an empty list); rounds below 1
 * count as 1. Returns a new result that the host releases with
 * sorvanefree(), or NULL when memory for the result or for one of its
 * target_result records could not be obtained; the target records then stay
 * the host's. One call at a time per process: a call made while another
 * call's exchange runs returns at once with run status 5 and sends nothing
 * (a call from a callback is not such an overlap). */
SORVANE_API probe_result* SORVANE_CALL sorvane(probe_target* targets, int32_t rounds,
                                              target_callback on_target,
                                              summary_callback on_summary);

/* Releases a result, its target_result records and the host's probe_target
 * records of that run. NULL is ignored. */
SORVANE_API void SORVANE_CALL sorvanefree(probe_result* result);

/* One probe's outcome: one record per reply credited to a probe, and one record
 * for each probe that got none. Pointer-free, 20 bytes on every platform. */
typedef struct probe_outcome {
    uint32_t sequence; /* 0, 1, 2 ... in the order probes were sent to this target */
    uint32_t sent_us;  /* the probe's send time on the library clock, microseconds (wraps at 2^32) */
    uint32_t rtt_us;   /* this reply's round trip in microseconds; 0 when lost */
    uint32_t arrival;  /* 0-based order of arrival among this target's credited replies; 0 when lost */
    int32_t copy;      /* 0 for the first reply to this probe, 1, 2 ... for later copies; -1: no reply */
} probe_outcome;

/* Called once per probed target (in list order, on the calling thread, after the
 * exchange and before on_target) with that target's outcomes ordered by sequence,
 * then copy. The array belongs to the library and is valid only during the call. */
typedef void(SORVANE_CALL* outcome_callback)(void* context, const probe_target* target,
                                             const probe_outcome* outcomes, uint32_t count);

/* Runs one measurement exactly as sorvane() does and returns the same result
 * (released with sorvanefree()); on_target and on_summary are called as there.
 * Before them it hands on_outcomes every probe's outcome, one call per target
 * that was probed, with `context` passed through unchanged.
 *
 * - Probed targets are those usable after resolution (status PROBE_OK then),
 *   in the host's list order; unresolved and duplicate targets get no call.
 * - on_outcomes is called only when the exchange completed (run status
 *   PROBE_OK). A run that ends early (status 1 to 5) credits no reply, so it
 *   makes no call at all; on_target and on_summary still run.
 * - The credited replies are exactly those sorvane() counts: a target's
 *   records with copy >= 0 number its target_result.replies, and their rtt_us
 *   are the round trips behind its figures. A copy (copy >= 1) is an extra
 *   datagram echoing a probe already answered; the library counts it as a
 *   reply, as it always has.
 * - A target whose sending failed (PROBE_ERR_SEND) lists the probes that
 *   left, all lost; one that was probed but answered nothing (it ends as
 *   PROBE_ERR_NO_REPLY) lists every probe, lost. count is 0, and outcomes
 *   NULL, only when no probe left for it, or for a target whose repeated id
 *   shares its address with a later one: that one is credited with the
 *   address's replies, and lists the probes sent to both.
 * - Lifetime: the array and the target record may be read during the call
 *   only; copy what is needed. The target is the host's record (status and
 *   address final); the callback must not free it or call sorvanefree.
 * - A C++ exception thrown from on_outcomes is caught at the call and
 *   dropped; the run goes on with the next target.
 * - on_outcomes may be NULL: the call is then the same as sorvane().
 * - When the library cannot get memory for the outcomes it makes no call. */
SORVANE_API probe_result* SORVANE_CALL sorvane_outcomes(probe_target* targets, int32_t rounds,
                                                        target_callback on_target,
                                                        summary_callback on_summary,
                                                        outcome_callback on_outcomes,
                                                        void* context);

/* The layouts are part of the binary interface. */
/* static_assert exists from C++11 (MSVC reports an older __cplusplus unless
 * told otherwise, but has it since 2010), _Static_assert from C11; older
 * languages get an array type whose size is negative when cond is false. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define SORVANE_LAYOUT(cond, what) static_assert(cond, what)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define SORVANE_LAYOUT(cond, what) _Static_assert(cond, what)
#else
#define SORVANE_LAYOUT_JOIN2(a, b) a##b
#define SORVANE_LAYOUT_JOIN(a, b) SORVANE_LAYOUT_JOIN2(a, b)
#define SORVANE_LAYOUT(cond, what)                                                                 \
    typedef char SORVANE_LAYOUT_JOIN(sorvane_layout_, __LINE__)[(cond) ? 1 : -1]
#endif

/* probe_outcome has one layout everywhere. */
SORVANE_LAYOUT(offsetof(probe_outcome, sequence) == 0, "probe_outcome.sequence");
SORVANE_LAYOUT(offsetof(probe_outcome, sent_us) == 4, "probe_outcome.sent_us");
SORVANE_LAYOUT(offsetof(probe_outcome, rtt_us) == 8, "probe_outcome.rtt_us");
SORVANE_LAYOUT(offsetof(probe_outcome, arrival) == 12, "probe_outcome.arrival");
SORVANE_LAYOUT(offsetof(probe_outcome, copy) == 16, "probe_outcome.copy");
SORVANE_LAYOUT(sizeof(probe_outcome) == 20, "probe_outcome size");

#if defined(_WIN32) && !defined(_WIN64)
SORVANE_LAYOUT(offsetof(probe_target, id) == 0, "probe_target.id");
SORVANE_LAYOUT(offsetof(probe_target, status) == 4, "probe_target.status");
SORVANE_LAYOUT(offsetof(probe_target, address) == 8, "probe_target.address");
SORVANE_LAYOUT(offsetof(probe_target, host) == 12, "probe_target.host");
SORVANE_LAYOUT(offsetof(probe_target, port) == 28, "probe_target.port");
SORVANE_LAYOUT(offsetof(probe_target, next) == 32, "probe_target.next");
SORVANE_LAYOUT(sizeof(probe_target) == 36, "probe_target size");
SORVANE_LAYOUT(offsetof(probe_result, targets) == 0, "probe_result.targets");
SORVANE_LAYOUT(offsetof(probe_result, status) == 4, "probe_result.status");
SORVANE_LAYOUT(offsetof(probe_result, expected_replies) == 8, "probe_result.expected_replies");
SORVANE_LAYOUT(offsetof(probe_result, mean_ms) == 16, "probe_result.mean_ms");
SORVANE_LAYOUT(offsetof(probe_result, rms_ms) == 24, "probe_result.rms_ms");
SORVANE_LAYOUT(offsetof(probe_result, stddev_ms) == 32, "probe_result.stddev_ms");
SORVANE_LAYOUT(offsetof(probe_result, loss_percent) == 40, "probe_result.loss_percent");
SORVANE_LAYOUT(offsetof(probe_result, score) == 48, "probe_result.score");
SORVANE_LAYOUT(offsetof(probe_result, results) == 56, "probe_result.results");
SORVANE_LAYOUT(sizeof(probe_result) == 64, "probe_result size");
SORVANE_LAYOUT(offsetof(target_result, target) == 0, "target_result.target");
SORVANE_LAYOUT(offsetof(target_result, replies) == 4, "target_result.replies");
SORVANE_LAYOUT(offsetof(target_result, mean_ms) == 8, "target_result.mean_ms");
SORVANE_LAYOUT(offsetof(target_result, rms_ms) == 16, "target_result.rms_ms");
SORVANE_LAYOUT(offsetof(target_result, stddev_ms) == 24, "target_result.stddev_ms");
SORVANE_LAYOUT(offsetof(target_result, loss_percent) == 32, "target_result.loss_percent");
SORVANE_LAYOUT(offsetof(target_result, score) == 40, "target_result.score");
SORVANE_LAYOUT(offsetof(target_result, next) == 48, "target_result.next");
SORVANE_LAYOUT(sizeof(target_result) == 56, "target_result size");
#elif defined(_WIN64) || defined(__LP64__) || defined(_LP64)
/* 64-bit platforms (Windows x64, Linux x86-64): the same order, natural
 * alignment, 8-byte pointers.
 *   probe_target  40 bytes: id 0, status 4, address 8, host 12, port 28,
 *                 padding 30-31, next 32.
 *   probe_result  64 bytes: targets 0, status 8, expected_replies 12,
 *                 mean_ms 16, rms_ms 24, stddev_ms 32, loss_percent 40,
 *                 score 48, results 56.
 *   target_result 64 bytes: target 0, replies 8, padding 12-15, mean_ms 16,
 *                 rms_ms 24, stddev_ms 32, loss_percent 40, score 48, next 56. */
SORVANE_LAYOUT(offsetof(probe_target, id) == 0, "probe_target.id");
SORVANE_LAYOUT(offsetof(probe_target, status) == 4, "probe_target.status");
SORVANE_LAYOUT(offsetof(probe_target, address) == 8, "probe_target.address");
SORVANE_LAYOUT(offsetof(probe_target, host) == 12, "probe_target.host");
SORVANE_LAYOUT(offsetof(probe_target, port) == 28, "probe_target.port");
SORVANE_LAYOUT(offsetof(probe_target, next) == 32, "probe_target.next");
SORVANE_LAYOUT(sizeof(probe_target) == 40, "probe_target size");
SORVANE_LAYOUT(offsetof(probe_result, targets) == 0, "probe_result.targets");
SORVANE_LAYOUT(offsetof(probe_result, status) == 8, "probe_result.status");
SORVANE_LAYOUT(offsetof(probe_result, expected_replies) == 12, "probe_result.expected_replies");
SORVANE_LAYOUT(offsetof(probe_result, mean_ms) == 16, "probe_result.mean_ms");
SORVANE_LAYOUT(offsetof(probe_result, rms_ms) == 24, "probe_result.rms_ms");
SORVANE_LAYOUT(offsetof(probe_result, stddev_ms) == 32, "probe_result.stddev_ms");
SORVANE_LAYOUT(offsetof(probe_result, loss_percent) == 40, "probe_result.loss_percent");
SORVANE_LAYOUT(offsetof(probe_result, score) == 48, "probe_result.score");
SORVANE_LAYOUT(offsetof(probe_result, results) == 56, "probe_result.results");
SORVANE_LAYOUT(sizeof(probe_result) == 64, "probe_result size");
SORVANE_LAYOUT(offsetof(target_result, target) == 0, "target_result.target");
SORVANE_LAYOUT(offsetof(target_result, replies) == 8, "target_result.replies");
SORVANE_LAYOUT(offsetof(target_result, mean_ms) == 16, "target_result.mean_ms");
SORVANE_LAYOUT(offsetof(target_result, rms_ms) == 24, "target_result.rms_ms");
SORVANE_LAYOUT(offsetof(target_result, stddev_ms) == 32, "target_result.stddev_ms");
SORVANE_LAYOUT(offsetof(target_result, loss_percent) == 40, "target_result.loss_percent");
SORVANE_LAYOUT(offsetof(target_result, score) == 48, "target_result.score");
SORVANE_LAYOUT(offsetof(target_result, next) == 56, "target_result.next");
SORVANE_LAYOUT(sizeof(target_result) == 64, "target_result size");
#endif

#ifdef __cplusplus
}
#endif

#endif /* SORVANE_H */
