/*
 * A host program in plain C that uses the library the way a separately built
 * program does: it loads the shared library at run time, finds the two
 * exports, builds the target records on the heap the library frees, runs the
 * measurement and checks everything it can see of the binary interface.
 *
 *   sorvane-host [options] HOST:PORT...
 *     --lib PATH             library to load (default: next to this program)
 *     --rounds N             rounds per run (default 1)
 *     --runs N               runs of the same target list (default 1)
 *     --callbacks WHICH      both, target, summary or none (default both)
 *     --expect HOST:PORT=S   target status S expected after each run
 *     --expect-run S         run status S expected after each run
 *     --outcomes             run through sorvane_outcomes and check every
 *                            probe's outcome against the records
 *
 * Prints one line per target in ranked order and one summary line per run;
 * with --outcomes first one line per outcome call.
 * Exit status: 0 when every check passed, 1 when one failed, 2 on bad usage
 * or when the library could not be loaded.
 */
#include <sorvane.h>

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>
#endif

/* Sizes the fixed tables and the arrays on the stack of run_once. The command line is refused at
   the 65th target, so later code indexes these arrays by target without a further check. */
#define MAX_TARGETS 64
#define MAX_EXPECT 64
/* Fills each new target record before its fields are set. Bytes that no field covers keep this
   value, so run_once can tell whether the library wrote into the padding. */
#define PAD_BYTE 0xA5u
/* Stored as the status of each target before a run. If it is still there afterwards, the library
   did not write the status. */
#define JUNK_STATUS 0x5A5A5A5A
/* Stored as the address before a run, so that an address the library left alone does not pass for
   the dotted quad given on the command line. */
#define JUNK_ADDRESS 0x12345678u

/* These types must match the exports exactly, calling convention included: the pointers are filled
   from raw symbol addresses, so the compiler cannot compare them with the library. */
typedef probe_result*(SORVANE_CALL* sorvane_fn)(probe_target*, int32_t, target_callback,
                                                summary_callback);
typedef void(SORVANE_CALL* sorvanefree_fn)(probe_result*);
typedef probe_result*(SORVANE_CALL* sorvane_outcomes_fn)(probe_target*, int32_t, target_callback,
                                                         summary_callback, outcome_callback, void*);

/* The three pointers are set by load_library. The first two are valid once it returns 1, while
   p_sorvane_outcomes may still be NULL, which main checks before a run with --outcomes. */
static sorvane_fn p_sorvane;
static sorvanefree_fn p_sorvanefree;
static sorvane_outcomes_fn p_sorvane_outcomes;
/* Counts failed checks over all runs. A failure does not stop the program; main turns a count
   above zero into exit status 1. */
static int g_failures;
static int g_use_outcomes;

/* Reports to stderr and returns, so the caller carries on and one run can show several failures.
   Code that cannot continue after a failed check has to leave by itself. */
static void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("check failed: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    ++g_failures;
}

/* The message arguments are evaluated only when the condition fails, so they must not carry side
   effects the program needs. The do-while wrapper makes the macro a single statement that fits
   under an if without braces. */
#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fail(__VA_ARGS__);                                                                     \
        }                                                                                          \
    } while (0)

/* Byte offsets of the published layouts. The 32-bit Windows table is the
 * binary interface hosts are built against; the 64-bit one is the same order
 * with natural alignment. */
typedef struct layout {
    /* The prefixes t_, r_ and n_ stand for probe_target, probe_result and target_result. t_pad is
       the gap after the port: the port takes bytes 28 and 29, and the next pointer starts at 32,
       which leaves 30 and 31. */
    size_t target_size, t_id, t_status, t_address, t_host, t_port, t_pad, t_next;
    size_t result_size, r_targets, r_status, r_expected, r_mean, r_rms, r_stddev, r_loss, r_score,
        r_results;
    size_t node_size, n_target, n_replies, n_mean, n_rms, n_stddev, n_loss, n_score, n_next;
} layout;

/* clang-format off */
#if defined(_WIN32) && !defined(_WIN64)
#define HAVE_LAYOUT 1
/* Pointers take 4 bytes and doubles are aligned to 8. In probe_result the expected count ends at
   12, so the mean moves up to 16; the results pointer ends at 60 and the size is rounded up to 64. */
static const layout k_layout = {
    .target_size = 36, .t_id = 0, .t_status = 4, .t_address = 8, .t_host = 12, .t_port = 28,
    .t_pad = 30, .t_next = 32,
    .result_size = 64, .r_targets = 0, .r_status = 4, .r_expected = 8, .r_mean = 16, .r_rms = 24,
    .r_stddev = 32, .r_loss = 40, .r_score = 48, .r_results = 56,
    .node_size = 56, .n_target = 0, .n_replies = 4, .n_mean = 8, .n_rms = 16, .n_stddev = 24,
    .n_loss = 32, .n_score = 40, .n_next = 48};
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#define HAVE_LAYOUT 1
/* Pointers take 8 bytes here. In target_result the replies end at 12 and the mean starts at 16,
   which shifts every later field by 8 against the 32-bit table and gives 64 bytes instead of 56. */
static const layout k_layout = {
    .target_size = 40, .t_id = 0, .t_status = 4, .t_address = 8, .t_host = 12, .t_port = 28,
    .t_pad = 30, .t_next = 32,
    .result_size = 64, .r_targets = 0, .r_status = 8, .r_expected = 12, .r_mean = 16, .r_rms = 24,
    .r_stddev = 32, .r_loss = 40, .r_score = 48, .r_results = 56,
    .node_size = 64, .n_target = 0, .n_replies = 8, .n_mean = 16, .n_rms = 24, .n_stddev = 32,
    .n_loss = 40, .n_score = 48, .n_next = 56};
#else
/* Without a table the raw offset checks are compiled out, build_targets writes through the struct
   fields, and main prints a notice that offsets were not checked. */
#define HAVE_LAYOUT 0
#endif
/* clang-format on */

static uint32_t raw_u32(const void* record, size_t offset) {
    /* Copying the bytes avoids reading through a cast pointer, which would break the aliasing
       rules and could be misaligned. The caller must keep the offset plus the value's size inside
       the record. */
    uint32_t value;
    memcpy(&value, (const unsigned char*)record + offset, sizeof value);
    return value;
}

static int32_t raw_i32(const void* record, size_t offset) {
    int32_t value;
    memcpy(&value, (const unsigned char*)record + offset, sizeof value);
    return value;
}

static double raw_double(const void* record, size_t offset) {
    double value;
    memcpy(&value, (const unsigned char*)record + offset, sizeof value);
    return value;
}

/* The pointer read this way is only compared with the struct field of the same name; it is not
   followed. */
static void* raw_pointer(const void* record, size_t offset) {
    void* value;
    memcpy(&value, (const unsigned char*)record + offset, sizeof value);
    return value;
}

/* The writing counterpart of the raw readers. The size must be that of the field, since a larger
   one would run into the next field or past the record. */
static void put_raw(void* record, size_t offset, const void* value, size_t size) {
    memcpy((unsigned char*)record + offset, value, size);
}

/* Bitwise equality, so that a NaN read both ways still compares equal. */
static int same_double(double a, double b) {
    /* Bitwise comparison also tells 0.0 from -0.0, which == would call equal. */
    return memcmp(&a, &b, sizeof a) == 0;
}

/* NaN and the infinities give NaN here. (mingw's isfinite() macro trips
 * -Wconversion.) */
static int is_finite(double value) {
    /* For a finite value the difference is exactly 0. Infinity minus infinity is NaN, and NaN
       compares unequal to 0.0, so both cases give 0. The test relies on strict floating-point
       rules and would break under options that assume finite arithmetic. */
    return value - value == 0.0;
}

/* ---- Memory the library frees: the process heap on Windows ---- */

static void* alloc_target(void) {
#if defined(_WIN32)
    /* The library frees these records, so they must come from the heap it frees to. Flag 0 leaves
       the memory uninitialised; build_targets fills it. */
    return HeapAlloc(GetProcessHeap(), 0, sizeof(probe_target));
#else
    return malloc(sizeof(probe_target));
#endif
}

/* Used only when a run returns NULL and the records still belong to this program. After a
   successful run p_sorvanefree releases them, and freeing them here as well would be a double
   free. */
static void free_target(void* block) {
#if defined(_WIN32)
    HeapFree(GetProcessHeap(), 0, block);
#else
    free(block);
#endif
}

/* The counts mean something only when known is nonzero. Where no way to measure the heap is
   compiled in, it stays 0 and main skips the comparison. */
typedef struct heap_usage {
    long blocks;
    unsigned long long bytes;
    int known;
} heap_usage;

static heap_usage heap_usage_now(void) {
    heap_usage usage = {0, 0, 0};
#if defined(_WIN32)
    HANDLE heap = GetProcessHeap();
    PROCESS_HEAP_ENTRY entry;
    memset(&entry, 0, sizeof entry);
    /* A NULL lpData tells HeapWalk to begin with the first element of the heap. */
    entry.lpData = NULL;
    /* The lock keeps other threads from changing the heap during the walk. Nothing between here
       and HeapUnlock may leave the function, or the heap would stay locked. */
    if (!HeapLock(heap)) {
        return usage;
    }
    while (HeapWalk(heap, &entry)) {
        /* Free and uncommitted ranges are walked too, so only blocks marked busy are counted as
           allocated. */
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
            ++usage.blocks;
            usage.bytes += entry.cbData;
        }
    }
    /* HeapWalk returns FALSE both at the end and on an error, and only the last error tells them
       apart. It is read before HeapUnlock, which could replace it. */
    usage.known = GetLastError() == ERROR_NO_MORE_ITEMS;
    HeapUnlock(heap);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    /* No block count is taken on this path, so blocks stays 0 in every reading and the comparison
       in main rests on the allocated bytes alone. */
    struct mallinfo2 info = mallinfo2();
    usage.blocks = 0;
    usage.bytes = info.uordblks;
    usage.known = 1;
#endif
    return usage;
}

/* ---- Loading the library ---- */

#if defined(_WIN32)
static int load_library(const char* path) {
    HMODULE module = LoadLibraryA(path != NULL ? path : "sorvane.dll");
    FARPROC by_name_run, by_name_free, by_ordinal_run, by_ordinal_free;
    if (module == NULL) {
        fprintf(stderr, "cannot load %s: error %lu\n", path != NULL ? path : "sorvane.dll",
                (unsigned long)GetLastError());
        return 0;
    }
    by_name_run = GetProcAddress(module, "sorvane");
    by_name_free = GetProcAddress(module, "sorvanefree");
    by_ordinal_run = GetProcAddress(module, MAKEINTRESOURCEA(1));
    by_ordinal_free = GetProcAddress(module, MAKEINTRESOURCEA(2));
    /* Without these two functions no run is possible, so this is a load failure and the program
       ends with status 2. The ordinal checks below only count as failed checks. */
    if (by_name_run == NULL || by_name_free == NULL) {
        fprintf(stderr, "sorvane or sorvanefree is not exported by name\n");
        return 0;
    }
    /* A host may import by number instead of by name, so each ordinal has to lead to the same
       address as its name. */
    CHECK(by_ordinal_run == by_name_run, "ordinal 1 is not sorvane");
    CHECK(by_ordinal_free == by_name_free, "ordinal 2 is not sorvanefree");
    /* The NULL test comes first because two missing exports would otherwise compare equal and
       pass. */
    CHECK(GetProcAddress(module, MAKEINTRESOURCEA(3)) != NULL &&
              GetProcAddress(module, MAKEINTRESOURCEA(3)) ==
                  GetProcAddress(module, "sorvane_outcomes"),
          "ordinal 3 is not sorvane_outcomes");
    CHECK(GetProcAddress(module, MAKEINTRESOURCEA(4)) != NULL &&
              GetProcAddress(module, MAKEINTRESOURCEA(4)) ==
                  GetProcAddress(module, "sorvane_measure"),
          "ordinal 4 is not sorvane_measure");
    CHECK(GetProcAddress(module, MAKEINTRESOURCEA(5)) == NULL, "an ordinal 5 is exported");
    /* 32-bit stdcall names may be decorated with a leading underscore, or with the parameter bytes
       after an @: four parameters of 4 bytes give 16. Hosts look up the plain name, so neither
       form should appear. */
    CHECK(GetProcAddress(module, "_sorvane") == NULL &&
              GetProcAddress(module, "sorvane@16") == NULL,
          "a decorated name is exported");
    /* Copying the pointer's bytes avoids a cast between unrelated function pointer types, which
       strict warning settings reject. */
    memcpy(&p_sorvane, &by_name_run, sizeof p_sorvane);
    memcpy(&p_sorvanefree, &by_name_free, sizeof p_sorvanefree);
    {
        FARPROC outcomes = GetProcAddress(module, "sorvane_outcomes");
        memcpy(&p_sorvane_outcomes, &outcomes, sizeof p_sorvane_outcomes);
    }
    return 1;
}
#else
static int load_library(const char* path) {
    /* Declared at function level because path may point into it until dlopen has been called. */
    char own[4096];
    void* handle;
    void* run;
    void* release;
    if (path == NULL) {
        /* readlink does not add a terminator. Holding back 32 bytes leaves room for it and for the
           14 bytes of the library name with its own terminator, even if the path fills the rest. */
        ssize_t length = readlink("/proc/self/exe", own, sizeof own - 32);
        char* slash;
        if (length <= 0) {
            fprintf(stderr, "cannot find this program's directory\n");
            return 0;
        }
        own[length] = '\0';
        slash = strrchr(own, '/');
        /* Writes the library name over the program name: /opt/t/sorvane-host becomes
           /opt/t/libsorvane.so. */
        strcpy(slash != NULL ? slash + 1 : own, "libsorvane.so");
        path = own;
    }
    /* RTLD_NOW resolves the library's symbols at once, so an unresolved function shows up here as
       a load error and not in the middle of a run. */
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return 0;
    }
    run = dlsym(handle, "sorvane");
    release = dlsym(handle, "sorvanefree");
    if (run == NULL || release == NULL) {
        fprintf(stderr, "sorvane or sorvanefree is not exported\n");
        return 0;
    }
    /* ISO C defines no conversion from an object pointer to a function pointer, so the bytes are
       copied. This relies on both having the same size, as POSIX systems do. */
    memcpy(&p_sorvane, &run, sizeof p_sorvane);
    memcpy(&p_sorvanefree, &release, sizeof p_sorvanefree);
    {
        /* A missing symbol leaves the pointer NULL without an error, because runs that do not ask
           for outcomes can do without it. */
        void* outcomes = dlsym(handle, "sorvane_outcomes");
        memcpy(&p_sorvane_outcomes, &outcomes, sizeof p_sorvane_outcomes);
    }
    return 1;
}
#endif

/* ---- Command line ---- */

typedef struct target_arg {
    /* The exact text is kept because expectations are matched against it as a string and the
       report prints it. */
    char text[64]; /* HOST:PORT as given */
    char host[SORVANE_HOST_SIZE];
    uint16_t port;
    uint32_t dotted; /* network order, when host is a dotted quad */
    int is_dotted;
} target_arg;

/* Pairs the text of one target with a status. The text must equal the target's argument character
   by character, so another spelling of the same address does not match. */
typedef struct expectation {
    char text[64];
    int32_t status;
    /* Set by run_once when a ranked target carries this text. If it is still 0 after the last run,
       main counts a failure, so a mistyped expectation cannot pass unnoticed. */
    int matched;
} expectation;

static target_arg g_targets[MAX_TARGETS];
static int g_target_count;
static expectation g_expect[MAX_EXPECT];
static int g_expect_count;

/* Accepts a decimal number that fills the whole text and lies within low and high, both included.
   On failure it returns 0 and leaves the output as it was, so defaults survive. */
static int parse_long(const char* text, long low, long high, long* out) {
    char* end;
    long value;
    /* strtol sets errno on overflow but does not clear it on success, so an older error would
       otherwise be taken for this call's. */
    errno = 0;
    value = strtol(text, &end, 10);
    /* An end pointer equal to the start means no digits were read, as with an empty text; a
       character left at the end rejects input such as 12x. */
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        return 0;
    }
    *out = value;
    return 1;
}

/* a.b.c.d with four decimal parts, as the bytes of a network-order value. */
static int parse_dotted(const char* text, uint32_t* out) {
    unsigned char bytes[4];
    int part = 0;
    const char* p = text;
    for (part = 0; part < 4; ++part) {
        unsigned value = 0;
        int digits = 0;
        /* Stopping after four digits keeps the value at 9999 or less, so it cannot overflow. A
           part such as 1234 then fails the 255 limit, and a fifth digit fails as a missing dot or
           end of text. */
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10u + (unsigned)(*p - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || value > 255u) {
            return 0;
        }
        bytes[part] = (unsigned char)value;
        if (part < 3) {
            if (*p != '.') {
                return 0;
            }
            ++p;
        }
    }
    if (*p != '\0') {
        return 0;
    }
    memcpy(out, bytes, sizeof *out);
    return 1;
}

/* Splits HOST:PORT at the last colon and stores the host as given, without resolving it. An empty
   host and port 0 are accepted here, so such targets still reach the library. */
static int parse_target(const char* text, target_arg* arg) {
    const char* colon = strrchr(text, ':');
    long port;
    size_t host_length;
    if (colon == NULL || strlen(text) >= sizeof arg->text) {
        return 0;
    }
    host_length = (size_t)(colon - text);
    /* The host must be shorter than the field so that its terminator fits: with the 16 bytes of
       the published layout, 15 characters is the limit. */
    if (host_length >= SORVANE_HOST_SIZE || !parse_long(colon + 1, 0, 65535, &port)) {
        return 0;
    }
    memset(arg, 0, sizeof *arg);
    strcpy(arg->text, text);
    memcpy(arg->host, text, host_length);
    arg->host[host_length] = '\0';
    arg->port = (uint16_t)port;
    /* A host that is not a dotted quad leaves dotted at the 0 set by memset, so dotted may be read
       only when is_dotted is set. */
    arg->is_dotted = parse_dotted(arg->host, &arg->dotted);
    return 1;
}

static int parse_expect(const char* text, expectation* out) {
    const char* equals = strrchr(text, '=');
    long status;
    size_t length;
    if (equals == NULL) {
        return 0;
    }
    length = (size_t)(equals - text);
    if (length == 0 || length >= sizeof out->text ||
        !parse_long(equals + 1, -2147483647L, 2147483647L, &status)) {
        return 0;
    }
    memcpy(out->text, text, length);
    out->text[length] = '\0';
    out->status = (int32_t)status;
    out->matched = 0;
    return 1;
}

/* Returns the exit status for bad usage, so that main can print the message and leave in a single
   return statement. */
static int usage(const char* message) {
    fprintf(stderr,
            "%s\nusage: sorvane-host [--lib PATH] [--rounds N] [--runs N] "
            "[--callbacks both|target|summary|none] [--expect HOST:PORT=STATUS]... "
            "[--expect-run STATUS] [--outcomes] HOST:PORT...\n",
            message);
    return 2;
}

/* ---- Callbacks ---- */

typedef struct seen_node {
    target_result* node;
    int32_t status;
    int32_t replies;
    double score;
} seen_node;

static seen_node g_seen[MAX_TARGETS + 1];
static int g_target_calls;
static int g_summary_calls;
static int g_target_calls_after_summary;
static int g_targets_seen_at_summary;
static probe_result* g_summary_arg;

/* Copies the values at the time of the call. run_once later compares them with the returned nodes,
   which shows whether the library changed a node after reporting it. */
static void SORVANE_CALL on_target(target_result* node) {
    if (g_summary_calls != 0) {
        ++g_target_calls_after_summary;
    }
    /* Calls beyond the table are still counted but not stored, so a library that calls too often
       fails the count check without overrunning the array. */
    if (g_target_calls < MAX_TARGETS + 1) {
        g_seen[g_target_calls].node = node;
        g_seen[g_target_calls].status = node != NULL ? node->target->status : -1;
        g_seen[g_target_calls].replies = node != NULL ? node->replies : -1;
        g_seen[g_target_calls].score = node != NULL ? node->score : 0.0;
    }
    ++g_target_calls;
}

static void SORVANE_CALL on_summary(probe_result* result) {
    ++g_summary_calls;
    g_summary_arg = result;
    /* Records how many target calls came before the summary, from which run_once decides that the
       summary was last. */
    g_targets_seen_at_summary = g_target_calls;
}

/* What the outcome callback saw of one target: its array checked for order
 * and layout, and counted. */
typedef struct seen_outcomes {
    /* Only compared with the saved records to find the target's index; the outcome array itself is
       not kept after the callback returns. */
    const probe_target* target;
    uint32_t records, replies, lost, copies;
} seen_outcomes;

static seen_outcomes g_outcomes[MAX_TARGETS];
static int g_outcome_calls;
static int g_outcome_calls_late; /* made after on_target or on_summary */
static int g_outcome_context;    /* its address is the context passed */

/* Checks the array while it is at hand and keeps totals for run_once. For the records 0 copy 0, 0
   copy 1, 1 copy -1 and 2 copy 0 it counts 4 records, 3 replies, 1 lost and 1 copy. */
static void SORVANE_CALL on_outcomes(void* context, const probe_target* target,
                                     const probe_outcome* outcomes, uint32_t count) {
    seen_outcomes* seen;
    uint32_t i;
    CHECK(context == &g_outcome_context, "the outcome callback got another context");
    if (g_target_calls != 0 || g_summary_calls != 0) {
        ++g_outcome_calls_late;
    }
    /* The call is counted without being stored, so the count passes MAX_TARGETS and the check in
       run_once reports it. */
    if (g_outcome_calls >= MAX_TARGETS) {
        ++g_outcome_calls;
        return;
    }
    seen = &g_outcomes[g_outcome_calls++];
    memset(seen, 0, sizeof *seen);
    seen->target = target;
    seen->records = count;
    CHECK(count == 0 || outcomes != NULL, "%u outcomes behind a NULL array", (unsigned)count);
    for (i = 0; i < count && outcomes != NULL; ++i) {
        const probe_outcome* o = &outcomes[i];
        /* The published layout: five 4-byte fields, 20 bytes apart. */
        CHECK(raw_u32(o, 0) == o->sequence && raw_u32(o, 4) == o->sent_us &&
                  raw_u32(o, 8) == o->rtt_us && raw_u32(o, 12) == o->arrival &&
                  raw_i32(o, 16) == o->copy &&
                  (const unsigned char*)(o + 1) - (const unsigned char*)o == 20,
              "probe_outcome fields are not at the published offsets");
        if (i == 0) {
            CHECK(o->sequence == 0 && o->copy <= 0, "outcomes do not start at probe 0");
        } else if (o->sequence == o[-1].sequence) {
            /* A repeated sequence number is valid only as the next copy of an answered probe:
               copies count up from 0 and share one send time. A lost probe, with copy -1, can have
               no further record. */
            CHECK(o[-1].copy >= 0 && o->copy == o[-1].copy + 1 && o->sent_us == o[-1].sent_us,
                  "copies of probe %u out of order", (unsigned)o->sequence);
        } else {
            /* A new probe must follow without a gap and begin with copy 0 for a first reply or -1
               for a loss. */
            CHECK(o->sequence == o[-1].sequence + 1 && o->copy <= 0, "probe %u follows probe %u",
                  (unsigned)o->sequence, (unsigned)o[-1].sequence);
        }
        if (o->copy < 0) {
            CHECK(o->copy == -1 && o->rtt_us == 0 && o->arrival == 0,
                  "a lost probe with a round trip or an arrival");
            ++seen->lost;
        } else {
            ++seen->replies;
            /* Replies include the extra copies; this counts separately those whose copy number is
               above 0. */
            seen->copies += o->copy > 0 ? 1u : 0u;
        }
    }
}

/* ---- Checks ---- */

static int32_t allowed_target_status(int32_t run, int32_t status) {
    /* Each run status lists the target statuses that may appear beside it. A new run status needs
       a case here, or the default makes every target of such a run fail its check. */
    switch (run) {
    case PROBE_OK:
        return status == PROBE_OK || status == PROBE_ERR_NO_REPLY;
    case PROBE_ERR_WINSOCK:
    case PROBE_ERR_SOCKET:
    case PROBE_ERR_BIND:
        return status == PROBE_OK || status == PROBE_ERR_UNRESOLVED ||
               status == PROBE_ERR_DUPLICATE;
    case PROBE_ERR_NO_TARGETS:
        return status == PROBE_ERR_UNRESOLVED || status == PROBE_ERR_DUPLICATE;
    case PROBE_ERR_SELECT:
        return status == PROBE_OK || status == PROBE_ERR_SEND || status == PROBE_ERR_UNRESOLVED ||
               status == PROBE_ERR_DUPLICATE;
    default:
        return 0;
    }
}

/* Builds the list in command-line order. Where the layout is known the host's
 * fields are written through raw offsets, so the library sees exactly the
 * bytes the published table describes. */
static probe_target* build_targets(probe_target** records) {
    probe_target* head = NULL;
    int i;
    /* Going from the last target to the first lets each record point to the one built just before
       it, so the finished list is in command-line order. With no targets the head stays NULL. */
    for (i = g_target_count - 1; i >= 0; --i) {
        probe_target* record = (probe_target*)alloc_target();
        uint32_t id = (uint32_t)i + 1u;
        int32_t junk_status = JUNK_STATUS;
        uint32_t junk_address = JUNK_ADDRESS;
        if (record == NULL) {
            fail("no memory for a target record");
            exit(1);
        }
        /* Must come before any field is written, since it overwrites the whole record, padding
           included. */
        memset(record, (int)PAD_BYTE, sizeof *record);
#if HAVE_LAYOUT
        put_raw(record, k_layout.t_id, &id, sizeof id);
        put_raw(record, k_layout.t_status, &junk_status, sizeof junk_status);
        put_raw(record, k_layout.t_address, &junk_address, sizeof junk_address);
        /* The whole host field is cleared first because the text is copied without its terminator;
           the remaining zero bytes end the string. */
        memset((unsigned char*)record + k_layout.t_host, 0, SORVANE_HOST_SIZE);
        put_raw(record, k_layout.t_host, g_targets[i].host, strlen(g_targets[i].host));
        put_raw(record, k_layout.t_port, &g_targets[i].port, sizeof g_targets[i].port);
        put_raw(record, k_layout.t_next, &head, sizeof head);
        /* Reading through the struct what was written through raw offsets shows that the header as
           compiled here agrees with the published table. */
        CHECK(record->id == id && record->port == g_targets[i].port && record->next == head &&
                  strcmp(record->host, g_targets[i].host) == 0 && record->status == junk_status &&
                  record->address == junk_address,
              "probe_target fields are not at the published offsets");
#else
        record->id = id;
        record->status = junk_status;
        record->address = junk_address;
        memset(record->host, 0, sizeof record->host);
        strcpy(record->host, g_targets[i].host);
        record->port = g_targets[i].port;
        record->next = head;
#endif
        /* The array keeps each record by its command-line index, so the checks can find records
           without relying on links the library might have changed. */
        records[i] = record;
        head = record;
    }
    return head;
}

#if HAVE_LAYOUT
/* Reads each field once at its published offset and once through the struct. The bitwise
   comparison of the doubles lets even a NaN match itself, so this tests layout and not values. */
static void check_raw_node(const target_result* node) {
    CHECK(raw_pointer(node, k_layout.n_target) == (void*)node->target &&
              raw_i32(node, k_layout.n_replies) == node->replies &&
              same_double(raw_double(node, k_layout.n_mean), node->mean_ms) &&
              same_double(raw_double(node, k_layout.n_rms), node->rms_ms) &&
              same_double(raw_double(node, k_layout.n_stddev), node->stddev_ms) &&
              same_double(raw_double(node, k_layout.n_loss), node->loss_percent) &&
              same_double(raw_double(node, k_layout.n_score), node->score) &&
              raw_pointer(node, k_layout.n_next) == (void*)node->next,
          "target_result fields are not at the published offsets");
}

/* The same double reading for the run's result, made before run_once relies on any of its fields. */
static void check_raw_result(const probe_result* result) {
    CHECK(raw_pointer(result, k_layout.r_targets) == (void*)result->targets &&
              raw_i32(result, k_layout.r_status) == result->status &&
              raw_i32(result, k_layout.r_expected) == result->expected_replies &&
              same_double(raw_double(result, k_layout.r_mean), result->mean_ms) &&
              same_double(raw_double(result, k_layout.r_rms), result->rms_ms) &&
              same_double(raw_double(result, k_layout.r_stddev), result->stddev_ms) &&
              same_double(raw_double(result, k_layout.r_loss), result->loss_percent) &&
              same_double(raw_double(result, k_layout.r_score), result->score) &&
              raw_pointer(result, k_layout.r_results) == (void*)result->results,
          "probe_result fields are not at the published offsets");
}
#endif

/* Prints the bytes in memory order, which for a network-order address is the dotted order on any
   machine. The longest text has 15 characters, so the caller's 16 bytes are enough. */
static void format_address(uint32_t address, char* out, size_t size) {
    unsigned char b[4];
    memcpy(b, &address, sizeof b);
    snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

/* Compares addresses only and does not follow the pointer, so a wrong or NULL pointer from the
   library simply gives -1. Callers must test for that before indexing a table. */
static int index_of_record(probe_target* const* records, const probe_target* record) {
    int i;
    for (i = 0; i < g_target_count; ++i) {
        if (records[i] == record) {
            return i;
        }
    }
    return -1;
}

/* Statistics of one node, or of the run, that hold whatever the echoes were. */
static void check_figures(const char* what, int32_t replies, int32_t expected, double mean,
                          double rms, double stddev, double loss, double score) {
    double spread;
    CHECK(is_finite(mean) && is_finite(rms) && is_finite(stddev) && is_finite(loss) &&
              is_finite(score),
          "%s: a statistic is not finite", what);
    CHECK(mean >= 0.0 && rms >= 0.0 && stddev >= 0.0, "%s: a negative round-trip figure", what);
    /* rms cannot be below the mean in exact arithmetic; the small factor allows for rounding when
       all round trips are equal. */
    CHECK(rms >= mean * (1.0 - 1e-9), "%s: rms %.17g below mean %.17g", what, rms, mean);
    /* The square of rms equals the mean squared plus stddev squared: a mean of 3 and a stddev of 4
       go with an rms of 5. The fixed term keeps the tolerance above zero when the figures are very
       small. */
    CHECK(fabs(rms * rms - (mean * mean + stddev * stddev)) <= 1e-6 * (rms * rms) + 1e-12,
          "%s: rms, mean and stddev disagree", what);
    CHECK(loss == floor(loss), "%s: loss %.17g is not whole", what, loss);
    if (expected > 0) {
        /* The division is on integers and cuts off, so loss rounds up: 2 of 15 replies give 200 /
           15 = 13 and a loss of 87. The surrounding test prevents a division by zero. */
        CHECK(loss == (double)(100 - (replies * 100) / expected),
              "%s: loss %.17g does not follow from %d of %d replies", what, loss, (int)replies,
              (int)expected);
    }
    /* With no deviation the spread is taken as 0 without dividing, which avoids 0 / 0 when the
       mean is 0 as well. */
    spread = stddev == 0.0 ? 0.0 : ((stddev * stddev) / mean) * 2.0;
    /* A mean of 10, stddev of 2 and loss of 20 give a spread of 4 / 10 * 2 = 0.8 and a loss term
       of 400 * 1.5 = 600, so the score is 610.8. */
    CHECK(fabs(score - (mean + spread + loss * loss * 1.5)) <= 1e-9 * (fabs(score) + 1.0),
          "%s: score %.17g does not follow from its figures", what, score);
}

/* Builds a fresh list, hands it to the library, checks the result against the saved records and
   callback notes, prints the report and frees everything. The order matters: all checks read
   memory that p_sorvanefree releases at the end. */
static int run_once(int run, int32_t rounds, int use_target_cb, int use_summary_cb) {
    probe_target* records[MAX_TARGETS];
    probe_target* head = build_targets(records);
    target_result* ranked[MAX_TARGETS];
    int ranked_count = 0;
    int usable_count = 0;
    /* Each round stands for five expected replies, and a round count below 1 is treated as 1: 3
       rounds give 15, and -4 gives 5. */
    int32_t expected = (rounds < 1 ? 1 : rounds) * 5;
    int32_t total_replies = 0;
    int i;
    probe_result* result;
    target_result* node;

    /* The callbacks write to globals, so these are reset before the library is called; notes from
       an earlier run would otherwise count against this one. */
    g_target_calls = 0;
    g_summary_calls = 0;
    g_target_calls_after_summary = 0;
    /* -1 cannot be a real count, so a summary that never came differs from one that came before
       any target call. */
    g_targets_seen_at_summary = -1;
    g_summary_arg = NULL;
    g_outcome_calls = 0;
    g_outcome_calls_late = 0;

    if (g_use_outcomes) {
        result =
            p_sorvane_outcomes(head, rounds, use_target_cb ? on_target : NULL,
                               use_summary_cb ? on_summary : NULL, on_outcomes, &g_outcome_context);
    } else {
        result = p_sorvane(head, rounds, use_target_cb ? on_target : NULL,
                           use_summary_cb ? on_summary : NULL);
    }
    /* No result means nothing took over the list, so the records are freed one by one from the
       saved array, not through links. */
    if (result == NULL) {
        fail("run %d: sorvane returned NULL", run);
        for (i = 0; i < g_target_count; ++i) {
            free_target(records[i]);
        }
        return 0;
    }

#if HAVE_LAYOUT
    check_raw_result(result);
#endif
    CHECK(result->targets == head, "run %d: result does not hold the list head", run);
    CHECK(result->expected_replies == expected, "run %d: expected_replies %d, not %d", run,
          (int)result->expected_replies, (int)expected);
    CHECK(result->status >= 0 && result->status <= 5, "run %d: run status %d is not a run status",
          run, (int)result->status);

    /* The host's own list: order, host fields and padding untouched. */
    {
        probe_target* t = result->targets;
        for (i = 0; i < g_target_count; ++i) {
            const unsigned char* bytes = (const unsigned char*)records[i];
            CHECK(t == records[i], "run %d: host list changed at position %d", run, i);
            /* Stops before following a pointer that is not the expected record, which could be
               NULL or point anywhere. The failure has already been counted. */
            if (t != records[i]) {
                break;
            }
            CHECK(t->id == (uint32_t)i + 1u && t->port == g_targets[i].port &&
                      strcmp(t->host, g_targets[i].host) == 0 &&
                      t->next == (i + 1 < g_target_count ? records[i + 1] : NULL),
                  "run %d: the library changed a host field of target %d", run, i + 1);
#if HAVE_LAYOUT
            CHECK(bytes[k_layout.t_pad] == PAD_BYTE && bytes[k_layout.t_pad + 1] == PAD_BYTE,
                  "run %d: padding of target %d was written", run, i + 1);
            CHECK(raw_i32(t, k_layout.t_status) == t->status &&
                      raw_u32(t, k_layout.t_address) == t->address,
                  "run %d: probe_target status/address not at the published offsets", run);
#else
            (void)bytes;
#endif
            CHECK(t->status != JUNK_STATUS, "run %d: status of target %d was not written", run,
                  i + 1);
            CHECK(allowed_target_status(result->status, t->status),
                  "run %d: target %d has status %d, impossible with run status %d", run, i + 1,
                  (int)t->status, (int)result->status);
            if (t->status == PROBE_ERR_UNRESOLVED) {
                CHECK(t->address == 0xFFFFFFFFu, "run %d: unresolved target %d has an address", run,
                      i + 1);
            } else if (g_targets[i].is_dotted && g_targets[i].dotted != 0xFFFFFFFFu) {
                CHECK(t->address == g_targets[i].dotted, "run %d: target %d address 0x%08lx", run,
                      i + 1, (unsigned long)t->address);
            }
            t = t->next;
        }
    }

    /* The ranked results: one node per target, usable by score, failed last
     * in the host's order. */
    for (node = result->results; node != NULL && ranked_count <= g_target_count;
         node = node->next) {
#if HAVE_LAYOUT
        check_raw_node(node);
#endif
        /* The loop admits one node more than there are targets. That is enough to notice a list
           that is too long or circular, while only as many nodes as targets are stored. */
        if (ranked_count < g_target_count) {
            ranked[ranked_count] = node;
        }
        ++ranked_count;
    }
    CHECK(ranked_count == g_target_count, "run %d: %d results for %d targets", run, ranked_count,
          g_target_count);
    /* Brings the count back to the number of stored entries, since the loops below use it to index
       ranked. */
    if (ranked_count > g_target_count) {
        ranked_count = g_target_count;
    }
    {
        int last_failed_index = -1;
        int failed_seen = 0;
        for (i = 0; i < ranked_count; ++i) {
            int index = index_of_record(records, ranked[i]->target);
            int j;
            char what[96];
            CHECK(index >= 0, "run %d: result %d points to no target of the list", run, i);
            /* An unknown target has no entry in g_targets, so its name cannot be printed or its
               order checked. */
            if (index < 0) {
                continue;
            }
            for (j = 0; j < i; ++j) {
                CHECK(ranked[j]->target != ranked[i]->target, "run %d: target %d has two results",
                      run, index + 1);
            }
            snprintf(what, sizeof what, "run %d target %s", run, g_targets[index].text);
            if (ranked[i]->target->status != PROBE_OK) {
                CHECK(ranked[i]->replies == 0 && ranked[i]->mean_ms == 0.0 &&
                          ranked[i]->rms_ms == 0.0 && ranked[i]->stddev_ms == 0.0 &&
                          ranked[i]->loss_percent == 0.0 && ranked[i]->score == 0.0,
                      "%s: failed target has figures", what);
                /* Failed targets must keep their command-line order: indexes 1, 4, 5 pass, while 4
                   followed by 1 fails. */
                CHECK(index > last_failed_index, "%s: failed targets not in host order", what);
                last_failed_index = index;
                failed_seen = 1;
            } else {
                CHECK(!failed_seen, "%s: usable target ranked after a failed one", what);
                /* A target can have the status PROBE_OK in a failed run too, so replies and
                   figures are checked only when the run itself succeeded. */
                if (result->status == PROBE_OK) {
                    CHECK(ranked[i]->replies >= 1, "%s: usable without replies", what);
                    check_figures(what, ranked[i]->replies, expected, ranked[i]->mean_ms,
                                  ranked[i]->rms_ms, ranked[i]->stddev_ms, ranked[i]->loss_percent,
                                  ranked[i]->score);
                    total_replies += ranked[i]->replies;
                    ++usable_count;
                }
                if (i > 0 && ranked[i - 1]->target->status == PROBE_OK) {
                    /* Lower scores rank first. The test rejects only a strictly higher score
                       before a lower one, so ties pass in either order. */
                    CHECK(!(ranked[i - 1]->score > ranked[i]->score),
                          "%s: ranked after a higher score", what);
                }
            }
        }
    }
    if (result->status == PROBE_OK && usable_count > 0) {
        /* The run's loss follows from the sums over the answering targets: two targets with 5
           expected replies each and 9 replies in total give 100 - 900 / 10 = 10. */
        check_figures("run summary", total_replies, usable_count * expected, result->mean_ms,
                      result->rms_ms, result->stddev_ms, result->loss_percent, result->score);
    } else if (usable_count == 0) {
        CHECK(result->mean_ms == 0.0 && result->rms_ms == 0.0 && result->stddev_ms == 0.0,
              "run %d: round-trip figures without an answering target", run);
    }
    if (result->status != PROBE_OK) {
        CHECK(result->loss_percent == 0.0 && result->score == 0.0,
              "run %d: failed run has a loss or score", run);
    }

    /* Callbacks: each node once in ranked order with final values, then the
     * summary once with the returned result. */
    if (use_target_cb) {
        CHECK(g_target_calls == ranked_count, "run %d: %d target callbacks for %d results", run,
              g_target_calls, ranked_count);
        for (i = 0; i < g_target_calls && i < ranked_count; ++i) {
            CHECK(g_seen[i].node == ranked[i], "run %d: callback %d out of ranked order", run, i);
            /* The nodes must hold their final values when the callback sees them, because a host
               may use them there and not look again. */
            CHECK(g_seen[i].status == ranked[i]->target->status &&
                      g_seen[i].replies == ranked[i]->replies &&
                      same_double(g_seen[i].score, ranked[i]->score),
                  "run %d: callback %d saw values that changed later", run, i);
        }
    } else {
        CHECK(g_target_calls == 0, "run %d: target callback called though NULL", run);
    }
    if (use_summary_cb) {
        CHECK(g_summary_calls == 1, "run %d: %d summary callbacks", run, g_summary_calls);
        CHECK(g_summary_arg == result, "run %d: summary callback got another result", run);
        /* All target calls must have been made when the summary comes: as many as there are
           results, or 0 when no target callback was passed. */
        CHECK(g_target_calls_after_summary == 0 &&
                  g_targets_seen_at_summary == (use_target_cb ? ranked_count : 0),
              "run %d: summary callback not last", run);
    } else {
        CHECK(g_summary_calls == 0, "run %d: summary callback called though NULL", run);
    }

    /* Outcomes: only after a completed exchange, before the other callbacks,
     * once per probed target in host order; the replies they list are the
     * target's credited replies. */
    if (g_use_outcomes) {
        int last_index = -1;
        CHECK(result->status == PROBE_OK || g_outcome_calls == 0,
              "run %d: outcome calls in a run with status %d", run, (int)result->status);
        CHECK(g_outcome_calls_late == 0, "run %d: an outcome call after the other callbacks", run);
        CHECK(g_outcome_calls <= MAX_TARGETS, "run %d: %d outcome calls", run, g_outcome_calls);
        for (i = 0; i < g_outcome_calls && i < MAX_TARGETS; ++i) {
            const seen_outcomes* seen = &g_outcomes[i];
            int index = index_of_record(records, seen->target);
            int j;
            /* A strictly rising index also rules out a second call for the same target. A pointer
               that is not in the list gives -1, which fails as well because last_index starts
               there. */
            CHECK(index > last_index, "run %d: outcome call %d not in host order", run, i);
            if (index < 0) {
                continue;
            }
            last_index = index;
            for (j = 0; j < ranked_count; ++j) {
                if (ranked[j]->target == seen->target) {
                    /* The replies counted from the outcome records, copies included, must equal
                       the count in the target's ranked node. */
                    CHECK((int32_t)seen->replies == ranked[j]->replies,
                          "run %d: %s lists %u replies, its record counts %d", run,
                          g_targets[index].text, (unsigned)seen->replies, (int)ranked[j]->replies);
                }
            }
            printf("run %d outcomes target %lu %s records %u replies %u lost %u copies %u\n", run,
                   (unsigned long)seen->target->id, g_targets[index].text, (unsigned)seen->records,
                   (unsigned)seen->replies, (unsigned)seen->lost, (unsigned)seen->copies);
        }
    }

    /* Report and expectations. */
    for (i = 0; i < ranked_count; ++i) {
        const probe_target* t = ranked[i]->target;
        int index = index_of_record(records, t);
        char address[16];
        int e;
        if (index < 0) {
            continue;
        }
        format_address(t->address, address, sizeof address);
        printf("run %d rank %d target %lu %s status %d address %s replies %d mean %.3f rms %.3f "
               "stddev %.3f loss %.0f score %.3f\n",
               run, i + 1, (unsigned long)t->id, g_targets[index].text, (int)t->status, address,
               (int)ranked[i]->replies, ranked[i]->mean_ms, ranked[i]->rms_ms, ranked[i]->stddev_ms,
               ranked[i]->loss_percent, ranked[i]->score);
        for (e = 0; e < g_expect_count; ++e) {
            /* Matching goes by the text as typed, so if the same target was given twice the
               expectation applies to both entries. */
            if (strcmp(g_expect[e].text, g_targets[index].text) == 0) {
                g_expect[e].matched = 1;
                CHECK(t->status == g_expect[e].status, "run %d: %s has status %d, expected %d", run,
                      g_targets[index].text, (int)t->status, (int)g_expect[e].status);
            }
        }
    }
    printf("run %d summary status %d expected %d mean %.3f rms %.3f stddev %.3f loss %.0f "
           "score %.3f\n",
           run, (int)result->status, (int)result->expected_replies, result->mean_ms, result->rms_ms,
           result->stddev_ms, result->loss_percent, result->score);
    /* Sends the report out before the library frees the result, so it is not lost if the release
       crashes. */
    fflush(stdout);

    {
        /* The status is copied first because the result may not be read after p_sorvanefree. That
           call also releases the target list, so the pointers in records are no longer valid
           either. */
        int32_t status = result->status;
        p_sorvanefree(result);
        return (int)status;
    }
}

/* Parses the options, loads the library once and repeats run_once with the same settings. Failed
   checks add up over all runs and decide the exit status at the end, while bad usage and load
   errors return 2 before any run. */
int main(int argc, char** argv) {
    const char* library = NULL;
    long rounds = 1;
    long runs = 1;
    /* -1 means no run status was asked for. The option accepts only 0 to 1000, so it cannot be set
       to this value by hand. */
    long expected_run = -1;
    int use_target_cb = 1;
    int use_summary_cb = 1;
    int run;
    int i;
    heap_usage warm = {0, 0, 0};

    setvbuf(stdout, NULL, _IOLBF, 1024);
    for (i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        /* An option given last has no value. It then matches none of the branches that need one
           and ends as an unknown option, because it starts with a dash. */
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(arg, "--lib") == 0 && value != NULL) {
            library = value;
            ++i;
        } else if (strcmp(arg, "--rounds") == 0 && value != NULL) {
            if (!parse_long(value, -1000, 1000, &rounds)) {
                return usage("bad --rounds");
            }
            ++i;
        } else if (strcmp(arg, "--runs") == 0 && value != NULL) {
            if (!parse_long(value, 1, 100, &runs)) {
                return usage("bad --runs");
            }
            ++i;
        } else if (strcmp(arg, "--callbacks") == 0 && value != NULL) {
            use_target_cb = strcmp(value, "both") == 0 || strcmp(value, "target") == 0;
            use_summary_cb = strcmp(value, "both") == 0 || strcmp(value, "summary") == 0;
            /* Both flags are 0 for none and for a misspelt word, so the text is compared once more
               to tell them apart. */
            if (!use_target_cb && !use_summary_cb && strcmp(value, "none") != 0) {
                return usage("bad --callbacks");
            }
            ++i;
        } else if (strcmp(arg, "--expect") == 0 && value != NULL) {
            /* The count is tested before the parser runs, so a full table is never written past
               its end. */
            if (g_expect_count == MAX_EXPECT || !parse_expect(value, &g_expect[g_expect_count])) {
                return usage("bad --expect");
            }
            ++g_expect_count;
            ++i;
        } else if (strcmp(arg, "--outcomes") == 0) {
            g_use_outcomes = 1;
        } else if (strcmp(arg, "--expect-run") == 0 && value != NULL) {
            if (!parse_long(value, 0, 1000, &expected_run)) {
                return usage("bad --expect-run");
            }
            ++i;
        } else if (arg[0] == '-') {
            return usage("unknown option");
        } else {
            if (g_target_count == MAX_TARGETS || !parse_target(arg, &g_targets[g_target_count])) {
                return usage("bad target (HOST:PORT, host at most 15 characters)");
            }
            ++g_target_count;
        }
    }

    if (!load_library(library)) {
        return 2;
    }
    if (g_use_outcomes && p_sorvane_outcomes == NULL) {
        fprintf(stderr, "sorvane_outcomes is not exported\n");
        return 2;
    }
#if HAVE_LAYOUT
    /* A size mismatch is counted as a failure but does not stop the runs, so the field checks can
       still show where the layouts differ. */
    if (sizeof(probe_target) != k_layout.target_size ||
        sizeof(probe_result) != k_layout.result_size ||
        sizeof(target_result) != k_layout.node_size) {
        fail("record sizes differ from the published layout");
    }
#else
    printf("no published layout for this platform: raw offsets not checked\n");
#endif

    for (run = 1; run <= runs; ++run) {
        int status = run_once(run, (int32_t)rounds, use_target_cb, use_summary_cb);
        if (expected_run >= 0) {
            CHECK(status == expected_run, "run %d: run status %d, expected %ld", run, status,
                  expected_run);
        }
        /* The first run may allocate memory that the library or the C runtime keeps for later use.
           Taking the baseline after it leaves only what further runs add. */
        if (run == 1) {
            warm = heap_usage_now();
        }
    }
    if (runs > 1 && warm.known) {
        heap_usage end = heap_usage_now();
        CHECK(end.known, "heap could not be walked");
        printf("heap after run 1: %ld blocks %llu bytes; after run %ld: %ld blocks %llu bytes\n",
               warm.blocks, warm.bytes, runs, end.blocks, end.bytes);
        /* The figures must be equal, so a smaller heap fails too. Anything this program allocated
           and kept between runs would also show up here. */
        CHECK(end.blocks == warm.blocks && end.bytes == warm.bytes,
              "heap grew over %ld runs: %ld -> %ld blocks, %llu -> %llu bytes", runs - 1,
              warm.blocks, end.blocks, warm.bytes, end.bytes);
    }
    /* An expectation that matched no target in any run was never tested, so it counts as a
       failure. */
    for (i = 0; i < g_expect_count; ++i) {
        CHECK(g_expect[i].matched, "no target %s to check", g_expect[i].text);
    }
    if (g_failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
