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
#define SORVANE_VERSION_MINOR 2
#define SORVANE_VERSION_PATCH 0
#define SORVANE_VERSION_STRING "0.2.0"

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
    PROBE_ERR_UNRESOLVED = 101, /* target: the host text gave no IPv4 address
                                   (sorvane_measure(): no address of a family
                                   asked for) */
    PROBE_ERR_DUPLICATE = 102   /* target: same address as an earlier target */
};

#define SORVANE_HOST_SIZE 16

/* One target, supplied by the host. The library writes only status and
 * address. Windows (32-bit) layout: 36 bytes. */
typedef struct probe_target {
    uint32_t id;                  /* host's identifier (unique per list) */
    int32_t status;               /* written by the library */
    uint32_t address;             /* IPv4, network order; 0xFFFFFFFF if unresolved */
    char host[SORVANE_HOST_SIZE]; /* name or dotted IPv4, NUL inside the field */
    uint16_t port;                /* UDP echo port, host order */
    struct probe_target* next;    /* NULL ends the list */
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
    probe_target* targets;    /* the list as passed in, host order */
    int32_t status;           /* run status */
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
    uint32_t sent_us; /* the probe's send time on the library clock, microseconds (wraps at 2^32) */
    uint32_t rtt_us;  /* this reply's round trip in microseconds; 0 when lost */
    uint32_t arrival; /* 0-based arrival order among the target's credited replies; 0: lost */
    int32_t copy; /* 0 for the first reply to this probe, 1, 2 ... for later copies; -1: no reply */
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

/* ------------------------------------------------------------------------
 * The measurement entry: sorvane_measure()
 *
 * One call measures a list of endpoints as the user writes them and returns
 * what a host needs to show: every endpoint accounted for once, ranked over
 * the whole list, with the library's figures and the distribution of each
 * target's round trips. Above sorvane() it adds:
 *   - host texts of any length a name may have (at most 253 bytes), looked
 *     up by the library, each distinct text once, within a time bound;
 *   - IPv6 endpoints beside IPv4 ones: literals and names (see Look-ups and
 *     Families);
 *   - endpoints that repeat an earlier address and port (PROBE_ERR_DUPLICATE,
 *     never probed twice) and addresses no datagram may be sent to
 *     (PROBE_ERR_NOT_UNICAST: multicast, the limited broadcast, a directed
 *     broadcast of one of the host's interfaces, 0.0.0.0/8; in IPv6
 *     multicast ff00::/8, the unspecified address :: and IPv4-mapped
 *     addresses ::ffff:0:0/96);
 *   - several ports of one address, measured in successive library runs and
 *     merged into one ranking;
 *   - order statistics, jitter, IPDV and reply counts per target and for the
 *     whole list, each probe's outcome through a callback;
 *   - progress, and cancellation from another thread or a signal handler.
 *
 * Memory. The caller owns everything: the endpoints, the options, the
 * result and its report array. The library keeps no pointer to any of them
 * after returning, and allocates nothing the caller must free.
 *
 * Look-ups. A dotted IPv4 text ("192.0.2.7") and an IPv6 literal ("::1",
 * "2001:db8::7", "fe80::1%2" with a zone, "fe80::1%eth0" where the system
 * reads zone names (Linux does; a number works everywhere), each also within
 * brackets, "[::1]") are read without any look-up, and measured in their own
 * family whatever options.family says. Every other distinct text is a name,
 * looked up once for the families options.family asks for: in
 * options.hosts_file when it is set (its first IPv4 and its first IPv6 entry
 * for the name, compared without case), else through the system's resolver
 * (the name's first IPv4 address, its first IPv6 address), and then, when it
 * has no IPv4 address and IPv4 may be measured, read as the system reads an
 * IPv4 text ("127.1"). The
 * look-ups run one after another on a thread of the library's; the call
 * waits for them at most options.resolve_timeout_ms (the default
 * SORVANE_DEFAULT_RESOLVE_MS) in all, and a name not answered by then reads
 * PROBE_ERR_UNRESOLVED. A system look-up cannot be interrupted: the thread
 * then finishes it on its own and ends, touching nothing of the call's.
 *
 * Blocking and threads. The call blocks for the look-ups (at most the
 * resolve bound), then for each run in turn (see sorvane()), and can be
 * cancelled (options.cancel): the flag is read every 10 ms or so during the
 * look-ups, between runs, by the senders after every round and by the
 * collector after every wait, also in the 1.5 s of waiting for late replies;
 * the call returns within 100 ms of it with every socket and sender thread
 * of the run released, and the next call can start at once. Like sorvane(),
 * one run at a time per process: while another call's exchange runs it
 * returns PROBE_ERR_SELECT and sends nothing. Callbacks run on the calling
 * thread, before the call returns; an exception of the library's own C++
 * runtime thrown from one is caught and dropped, but callbacks should not
 * throw (see sorvane()).
 *
 * Extension. sorvane_measure_options and sorvane_measurement begin with
 * their size, which the caller sets to sizeof; a later version reads only
 * the fields a caller's size covers and adds fields only at the end. The
 * records below are checked for 32-bit Windows, 64-bit Windows and 64-bit
 * Linux at the end of this header.
 * ------------------------------------------------------------------------ */

/* Further statuses, returned only by sorvane_measure(). */
enum {
    PROBE_ERR_CANCELLED = 9,      /* run: cancelled through options.cancel */
    PROBE_ERR_ARGUMENT = 10,      /* run: arguments not usable (see sorvane_measure);
                                     nothing was looked up or sent */
    PROBE_ERR_NOT_UNICAST = 103,  /* target: multicast, broadcast, 0.0.0.0/8 or
                                     240.0.0.0/4; IPv6 multicast, :: or an
                                     IPv4-mapped address (the reason is in its
                                     flags); never sent a datagram */
    PROBE_ERR_NOT_MEASURED = 104, /* target: usable, but the measurement ended
                                     (failed or cancelled) before its run */
    PROBE_ERR_BAD_HOST = 105      /* target: host text NULL, empty, longer than
                                     SORVANE_MAX_HOST_LENGTH, or port 0 */
};

#define SORVANE_MAX_HOST_LENGTH 253 /* bytes of a host text, without the NUL */
#define SORVANE_MAX_ROUNDS 1000
#define SORVANE_DEFAULT_ROUNDS 10
#define SORVANE_DEFAULT_RESOLVE_MS 5000

/* Address families of a report (sorvane_target_report.family). */
#define SORVANE_FAMILY_NONE 0 /* no address: unresolved or bad host */
#define SORVANE_FAMILY_IPV4 4
#define SORVANE_FAMILY_IPV6 6
/* Families. Which addresses of a name to measure
 * (sorvane_measure_options.family):
 *   SORVANE_RESOLVE_DEFAULT: its IPv4 address when it has one, else its IPv6
 *     address. A list that measured IPv4 before measures the same targets
 *     now, and a name with IPv6 addresses only is measured over IPv6 (its
 *     report keeps SORVANE_REPORT_IPV6_ONLY) instead of reading
 *     PROBE_ERR_UNRESOLVED. For comparison, ping's manual here (iputils)
 *     says it "works with both IPv4 and IPv6" and that -4 or -6 enforces
 *     one, without saying which a name with both gets; fping's manual is not
 *     installed here. The library picks IPv4 so that nothing measured today
 *     changes, and says which family it measured in each report.
 *   SORVANE_RESOLVE_IPV4: IPv4 only; a name without an IPv4 address is
 *     unresolved (with SORVANE_REPORT_IPV6_ONLY when it has IPv6 ones).
 *   SORVANE_RESOLVE_IPV6: IPv6 only; a name without one is unresolved.
 *   SORVANE_RESOLVE_BOTH: each family the name has is a target of its own:
 *     two reports with the endpoint's id and endpoint_index (IPv4 first), so
 *     the reports may number twice the endpoints.
 * Runs per family. A library run measures one family over one socket (an
 * IPv6 one takes IPv6 only): the IPv4 targets are measured in the first
 * runs, the IPv6 ones in the runs after them, each family's k-th port of an
 * address in that family's k-th run, and all are ranked together. A reply is
 * credited only from the target's own address in the run's family (for a
 * link-local IPv6 address also its zone), with the magic, a stamp sent to it
 * and a free slot, exactly as in IPv4; its source port is not compared. */
#define SORVANE_RESOLVE_DEFAULT 0
#define SORVANE_RESOLVE_IPV4 4
#define SORVANE_RESOLVE_IPV6 6
#define SORVANE_RESOLVE_BOTH 10 /* each family found: a target of its own */

/* Where round trips are stamped (options.timestamps, measurement.timestamps). */
#define SORVANE_TIMESTAMPS_DEFAULT 0
#define SORVANE_TIMESTAMPS_USER 1   /* the library's clock around send and receive */
#define SORVANE_TIMESTAMPS_KERNEL 2 /* the system's stamps where it gives them */

/* The system's stamps a report's run measured with (report.stamps); none
 * set: the library's clock at both ends. */
#define SORVANE_STAMPS_KERNEL_RECEIVE 0x1u /* the system's arrival stamps */
/* the system's departure stamps: a reply's round trip starts at its probe's
 * where the system gave a sound one, at the library's send stamp otherwise */
#define SORVANE_STAMPS_KERNEL_SEND 0x2u

/* One endpoint as the user wrote it. 12 bytes on 32-bit Windows, 16 on
 * 64-bit platforms. */
typedef struct sorvane_endpoint {
    const char* host;  /* NUL-terminated name or literal address */
    uint32_t id;       /* the caller's; copied into the report */
    uint16_t port;     /* UDP echo port, host order; 0 is a bad host */
    uint16_t reserved; /* 0 */
} sorvane_endpoint;

/* Which optional figures of a sorvane_figures were measured. */
#define SORVANE_HAS_SCORE 0x1u     /* mean, rms, stddev, loss_percent, score */
#define SORVANE_HAS_QUANTILES 0x2u /* min, median, p90, p99, max: a reply at least */
#define SORVANE_HAS_JITTER 0x4u    /* RFC 3550 jitter: two answered probes */
#define SORVANE_HAS_IPDV 0x8u      /* mean |IPDV|: two consecutive answered probes */

/* The figures of one target or of the whole list. A figure whose bit is
 * clear in `present` reads 0.0 and was not measured. Pointer-free, 136 bytes
 * everywhere. */
typedef struct sorvane_figures {
    int32_t replies;          /* credited replies as sorvane() counts them (copies
                                 included); for the list, summed over targets */
    int32_t expected_replies; /* probes sent to each probed target: rounds * 5 */
    double mean_ms;           /* the library's figures, exactly as sorvane() */
    double rms_ms;            /* gives them for a target, and for the list as */
    double stddev_ms;         /* it forms a run's figures, over every answered */
    double loss_percent;      /* target of every run */
    double score;
    uint32_t probes;         /* distinct probes (sequence numbers) */
    uint32_t unique_replies; /* probes with a first reply */
    uint32_t duplicates;     /* copies beyond a probe's first reply */
    uint32_t lost;           /* probes without a reply */
    uint32_t reordered;      /* first replies that arrived after a later probe's */
    uint32_t present;        /* SORVANE_HAS_* bits */
    double min_ms;           /* over first replies only; percentiles */
    double median_ms;        /* interpolate linearly between closest ranks */
    double p90_ms;
    double p99_ms;
    double max_ms;
    double jitter_ms; /* for the list: the mean over targets that have it */
    double ipdv_ms;
    double unique_loss_percent; /* 100 * lost / probes; 0 when nothing was sent */
} sorvane_figures;

/* Report flags. A PROBE_ERR_NOT_UNICAST report carries exactly one of the
 * reasons 0x2 to 0x100. */
/* the name has IPv6 addresses only: measured over IPv6, but unresolved with
 * SORVANE_RESOLVE_IPV4 */
#define SORVANE_REPORT_IPV6_ONLY 0x1u
#define SORVANE_REPORT_THIS_NETWORK 0x2u        /* 0.0.0.0/8 */
#define SORVANE_REPORT_MULTICAST 0x4u           /* 224.0.0.0/4, or IPv6 ff00::/8 */
#define SORVANE_REPORT_LIMITED_BROADCAST 0x8u   /* 255.255.255.255 */
#define SORVANE_REPORT_RESERVED 0x10u           /* the rest of 240.0.0.0/4 */
#define SORVANE_REPORT_LOOPBACK_BROADCAST 0x20u /* 127.255.255.255 */
/* the broadcast address of one of the host's interfaces */
#define SORVANE_REPORT_INTERFACE_BROADCAST 0x40u
#define SORVANE_REPORT_UNSPECIFIED 0x80u /* IPv6 :: */
/* IPv6 ::ffff:0:0/96, an IPv4 address written as IPv6: give the IPv4 one */
#define SORVANE_REPORT_IPV4_MAPPED 0x100u

/* One target's outcome. Pointer-free, 256 bytes everywhere. */
typedef struct sorvane_target_report {
    uint32_t id;             /* the endpoint's id */
    int32_t status;          /* PROBE_OK (answered), PROBE_ERR_NO_REPLY, _SEND,
                                _UNRESOLVED, _DUPLICATE, _NOT_UNICAST,
                                _NOT_MEASURED or _BAD_HOST */
    uint32_t rank;           /* 1 for the best; answered by score, then the rest */
    uint32_t endpoint_index; /* index of its endpoint in the caller's array */
    uint32_t duplicate_of;   /* a duplicate: the id of the endpoint it repeats */
    uint32_t run;            /* 1-based library run planned for it (the one that
                                probed it, when it was measured); 0 when none was */
    uint16_t port;
    uint16_t family;       /* SORVANE_FAMILY_* */
    uint32_t scope_id;     /* IPv6 zone of a link-local address; else 0 */
    uint8_t address[16];   /* network order; IPv4 in the first 4 bytes, the rest 0 */
    char address_text[64]; /* the address in its usual text form, NUL-terminated;
                              empty when there is none */
    uint32_t flags;        /* SORVANE_REPORT_* */
    uint32_t stamps;       /* SORVANE_STAMPS_* of the run that probed it; else 0 */
    sorvane_figures figures;
} sorvane_target_report;

/* Progress: once after the look-ups (runs_done 0, also when there is no
 * run), then after each run that completed; not after a cancel or a failed
 * run. targets_done counts the targets to be probed whose run has ended;
 * expected_seconds is the whole measurement's expected duration from the
 * start of the first run (the sum of each run's, see sorvane()). The call
 * may set options.cancel: no further run is then made. During the first
 * call the caller's reports already hold the plan, one per endpoint in the
 * order given (id, endpoint_index, port, address, flags, run, and a status
 * that is final unless it is PROBE_ERR_NOT_MEASURED, which marks an
 * endpoint still to be probed): a host may read them there and cancel
 * before anything is sent, for instance to refuse a list with a
 * PROBE_ERR_NOT_UNICAST endpoint. */
typedef void(SORVANE_CALL* sorvane_progress_callback)(void* context, uint32_t runs_done,
                                                      uint32_t runs, uint32_t targets_done,
                                                      uint32_t targets, double expected_seconds);

/* Each probed target's outcomes, once per target in rank order after the
 * ranking is final: the report as it will stand in the result, and the
 * records ordered by sequence, then copy (see probe_outcome). Both are
 * valid only during the call. Probed targets are those that end PROBE_OK or
 * PROBE_ERR_NO_REPLY; outcomes is NULL when count is 0. */
typedef void(SORVANE_CALL* sorvane_report_outcomes_callback)(void* context,
                                                             const sorvane_target_report* report,
                                                             const probe_outcome* outcomes,
                                                             uint32_t count);

/* How to measure. NULL options mean every default. */
typedef struct sorvane_measure_options {
    uint32_t size;                         /* sizeof(sorvane_measure_options) */
    int32_t rounds;                        /* 0: SORVANE_DEFAULT_ROUNDS; 1 to SORVANE_MAX_ROUNDS */
    uint32_t resolve_timeout_ms;           /* bound on all look-ups together; 0: the default */
    uint32_t family;                       /* SORVANE_RESOLVE_* */
    uint32_t timestamps;                   /* SORVANE_TIMESTAMPS_* */
    uint32_t reserved;                     /* 0 */
    const char* hosts_file;                /* a file in the format of /etc/hosts to look names
                                              up in instead of the system's resolver; NULL: none */
    volatile int32_t* cancel;              /* nonzero (set from any thread or a signal
                                              handler) ends the call within 100 ms with
                                              PROBE_ERR_CANCELLED; NULL: not cancellable */
    sorvane_progress_callback on_progress; /* may be NULL */
    sorvane_report_outcomes_callback on_outcomes; /* may be NULL */
    void* context;                                /* passed to both */
} sorvane_measure_options;

/* The outcome of a measurement. The caller sets size, report_capacity and
 * reports; the library writes the rest. 192 bytes everywhere (on 32-bit
 * Windows the pointer is followed by 4 bytes of padding). */
typedef struct sorvane_measurement {
    uint32_t size;            /* sizeof(sorvane_measurement) */
    int32_t status;           /* the run status, as returned */
    uint32_t report_capacity; /* entries of reports: at least the endpoint count,
                                 twice it with SORVANE_RESOLVE_BOTH */
    uint32_t report_count;    /* reports written, ranked best first */
    uint32_t runs;            /* library runs made */
    uint32_t answered;        /* targets with status PROBE_OK */
    int32_t rounds;           /* the rounds used */
    uint32_t timestamps;      /* SORVANE_TIMESTAMPS_USER or _KERNEL: what the round
                                 trips were measured with */
    double duration_s;        /* wall time of the runs */
    double expected_s;        /* their planned duration */
    sorvane_figures figures;  /* over every answered target */
    sorvane_target_report* reports;
} sorvane_measurement;

/* Measures `count` endpoints (endpoints may be NULL when count is 0) and
 * fills `result`. Returns the run status, also stored in result->status:
 *   PROBE_OK: every run completed (targets: any target status);
 *   PROBE_ERR_NO_TARGETS: no endpoint was usable, nothing was sent;
 *   1, 2, 3, 5: a run failed; targets not yet measured read
 *     PROBE_ERR_NOT_MEASURED;
 *   PROBE_ERR_CANCELLED: options.cancel was set; targets not measured to the
 *     end read PROBE_ERR_NOT_MEASURED;
 *   PROBE_ERR_ARGUMENT: result NULL or its size, reports or capacity short;
 *     endpoints NULL with count above 0; options' size short, rounds out of
 *     range, a family other than the four SORVANE_RESOLVE_* (or _BOTH with
 *     report_capacity below twice count), an unknown timestamps value or
 *     reserved not 0;
 *     nothing was done, no report written (and result left as it was when
 *     it is itself unusable).
 * Otherwise every report is written, also when the status is not PROBE_OK:
 * report_count is count (with SORVANE_RESOLVE_BOTH, count plus the names
 * measured in both families), the reports ranked best first (answered ones
 * by score, ties to the earlier run, then the rest in the order given), each
 * endpoint once (twice for a name measured in both families). An IPv6 report
 * has family SORVANE_FAMILY_IPV6, the 16 address bytes, the zone of a
 * link-local address in scope_id (0 otherwise), and address_text in the form
 * of RFC 5952 ("2001:db8::7", "::ffff:192.0.2.1"), with "%zone" (the
 * interface index) after a link-local one: "fe80::1%2". A cancel during the
 * look-ups leaves names not yet answered PROBE_ERR_NOT_MEASURED. With
 * SORVANE_TIMESTAMPS_KERNEL a reply's receive time is the system's arrival
 * stamp where the socket gives one, and its send time the system's stamp of
 * its probe's departure where the system gives one that lies between the
 * library's send stamp and the arrival, else the library's send stamp
 * (Linux gives both; Windows and Wine neither); result->timestamps says
 * SORVANE_TIMESTAMPS_KERNEL only when every run had arrival stamps, else
 * SORVANE_TIMESTAMPS_USER, and each probed report's stamps say which of the
 * system's stamps its run used (SORVANE_STAMPS_KERNEL_SEND when at least one
 * of the run's replies started at a departure stamp). The default is
 * SORVANE_TIMESTAMPS_USER: the same
 * stamps on every platform. When memory runs out part way the call returns
 * PROBE_ERR_SELECT with every report PROBE_ERR_NOT_MEASURED in the order
 * given. */
SORVANE_API int32_t SORVANE_CALL sorvane_measure(const sorvane_endpoint* endpoints, uint32_t count,
                                                 const sorvane_measure_options* options,
                                                 sorvane_measurement* result);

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

/* The measurement entry's pointer-free records: one layout everywhere. */
SORVANE_LAYOUT(offsetof(sorvane_figures, replies) == 0, "sorvane_figures.replies");
SORVANE_LAYOUT(offsetof(sorvane_figures, expected_replies) == 4,
               "sorvane_figures.expected_replies");
SORVANE_LAYOUT(offsetof(sorvane_figures, mean_ms) == 8, "sorvane_figures.mean_ms");
SORVANE_LAYOUT(offsetof(sorvane_figures, score) == 40, "sorvane_figures.score");
SORVANE_LAYOUT(offsetof(sorvane_figures, probes) == 48, "sorvane_figures.probes");
SORVANE_LAYOUT(offsetof(sorvane_figures, present) == 68, "sorvane_figures.present");
SORVANE_LAYOUT(offsetof(sorvane_figures, min_ms) == 72, "sorvane_figures.min_ms");
SORVANE_LAYOUT(offsetof(sorvane_figures, ipdv_ms) == 120, "sorvane_figures.ipdv_ms");
SORVANE_LAYOUT(offsetof(sorvane_figures, unique_loss_percent) == 128,
               "sorvane_figures.unique_loss_percent");
SORVANE_LAYOUT(sizeof(sorvane_figures) == 136, "sorvane_figures size");
SORVANE_LAYOUT(offsetof(sorvane_target_report, id) == 0, "sorvane_target_report.id");
SORVANE_LAYOUT(offsetof(sorvane_target_report, rank) == 8, "sorvane_target_report.rank");
SORVANE_LAYOUT(offsetof(sorvane_target_report, run) == 20, "sorvane_target_report.run");
SORVANE_LAYOUT(offsetof(sorvane_target_report, port) == 24, "sorvane_target_report.port");
SORVANE_LAYOUT(offsetof(sorvane_target_report, family) == 26, "sorvane_target_report.family");
SORVANE_LAYOUT(offsetof(sorvane_target_report, scope_id) == 28, "sorvane_target_report.scope_id");
SORVANE_LAYOUT(offsetof(sorvane_target_report, address) == 32, "sorvane_target_report.address");
SORVANE_LAYOUT(offsetof(sorvane_target_report, address_text) == 48,
               "sorvane_target_report.address_text");
SORVANE_LAYOUT(offsetof(sorvane_target_report, flags) == 112, "sorvane_target_report.flags");
SORVANE_LAYOUT(offsetof(sorvane_target_report, figures) == 120, "sorvane_target_report.figures");
SORVANE_LAYOUT(sizeof(sorvane_target_report) == 256, "sorvane_target_report size");
SORVANE_LAYOUT(offsetof(sorvane_measurement, status) == 4, "sorvane_measurement.status");
SORVANE_LAYOUT(offsetof(sorvane_measurement, report_count) == 12,
               "sorvane_measurement.report_count");
SORVANE_LAYOUT(offsetof(sorvane_measurement, duration_s) == 32, "sorvane_measurement.duration_s");
SORVANE_LAYOUT(offsetof(sorvane_measurement, figures) == 48, "sorvane_measurement.figures");
SORVANE_LAYOUT(offsetof(sorvane_measurement, reports) == 184, "sorvane_measurement.reports");

#if defined(_WIN32) && !defined(_WIN64)
SORVANE_LAYOUT(sizeof(sorvane_measurement) == 192, "sorvane_measurement size");
SORVANE_LAYOUT(offsetof(sorvane_endpoint, host) == 0, "sorvane_endpoint.host");
SORVANE_LAYOUT(offsetof(sorvane_endpoint, id) == 4, "sorvane_endpoint.id");
SORVANE_LAYOUT(offsetof(sorvane_endpoint, port) == 8, "sorvane_endpoint.port");
SORVANE_LAYOUT(sizeof(sorvane_endpoint) == 12, "sorvane_endpoint size");
SORVANE_LAYOUT(offsetof(sorvane_measure_options, hosts_file) == 24, "options.hosts_file");
SORVANE_LAYOUT(offsetof(sorvane_measure_options, cancel) == 28, "options.cancel");
SORVANE_LAYOUT(offsetof(sorvane_measure_options, on_progress) == 32, "options.on_progress");
SORVANE_LAYOUT(offsetof(sorvane_measure_options, on_outcomes) == 36, "options.on_outcomes");
SORVANE_LAYOUT(offsetof(sorvane_measure_options, context) == 40, "options.context");
SORVANE_LAYOUT(sizeof(sorvane_measure_options) == 44, "options size");
#elif defined(_WIN64) || defined(__LP64__) || defined(_LP64)
SORVANE_LAYOUT(sizeof(sorvane_measurement) == 192, "sorvane_measurement size");
SORVANE_LAYOUT(offsetof(sorvane_endpoint, host) == 0, "sorvane_endpoint.host");
SORVANE_LAYOUT(offsetof(sorvane_endpoint, id) == 8, "sorvane_endpoint.id");
SORVANE_LAYOUT(offsetof(sorvane_endpoint, port) == 12, "sorvane_endpoint.port");
SORVANE_LAYOUT(sizeof(sorvane_endpoint) == 16, "sorvane_endpoint size");
SORVANE_LAYOUT(offsetof(sorvane_measure_options, hosts_file) == 24, "options.hosts_file");
SORVANE_LAYOUT(offsetof(sorvane_measure_options, cancel) == 32, "options.cancel");
SORVANE_LAYOUT(offsetof(sorvane_measure_options, on_progress) == 40, "options.on_progress");
SORVANE_LAYOUT(offsetof(sorvane_measure_options, on_outcomes) == 48, "options.on_outcomes");
SORVANE_LAYOUT(offsetof(sorvane_measure_options, context) == 56, "options.context");
SORVANE_LAYOUT(sizeof(sorvane_measure_options) == 64, "options size");
#endif

#ifdef __cplusplus
}
#endif

#endif /* SORVANE_H */
