// Compiled as C++98, C++03, C++11, C++14, C++17 and C++20 with every warning
// an error: C++ hosts include the header as it is (check_header_modes.py).
#include <sorvane.h>
#include <sorvane.h> // the guard makes a second inclusion harmless

#ifdef SORVANE_CHECK_FALSE_LAYOUT
// Must not compile: the layout checks work in this language mode.
SORVANE_LAYOUT(sizeof(probe_target) == 1, "a false layout check");
#endif

// Conflicts with the header unless it gave both exports C linkage.
extern "C" probe_result* SORVANE_CALL sorvane(probe_target*, int32_t, target_callback,
                                              summary_callback);
// C++ rejects a redeclaration that differs only in its return type, and two functions of one name
// with C linkage cannot differ in their parameters either. A mismatch with the header is therefore
// an error here, not an overload.
extern "C" void SORVANE_CALL sorvanefree(probe_result*);
extern "C" probe_result* SORVANE_CALL sorvane_outcomes(probe_target*, int32_t, target_callback,
                                                       summary_callback, outcome_callback, void*);
extern "C" int32_t SORVANE_CALL sorvane_measure(const sorvane_endpoint*, uint32_t,
                                                const sorvane_measure_options*,
                                                sorvane_measurement*);

// A function's address converts only to a pointer of exactly its own type, so the initialisations
// in sorvane_header_check compare these signatures with the header a second time.
typedef probe_result*(SORVANE_CALL* run_export)(probe_target*, int32_t, target_callback,
                                                summary_callback);
typedef void(SORVANE_CALL* free_export)(probe_result*);
typedef probe_result*(SORVANE_CALL* outcomes_export)(probe_target*, int32_t, target_callback,
                                                     summary_callback, outcome_callback, void*);
typedef int32_t(SORVANE_CALL* measure_export)(const sorvane_endpoint*, uint32_t,
                                              const sorvane_measure_options*, sorvane_measurement*);

// The stubs must keep SORVANE_CALL and the exact parameter types, or they no longer convert to the
// callback types of the header.
static void SORVANE_CALL count_target(target_result* result) {
    (void)result;
}

static void SORVANE_CALL count_summary(probe_result* result) {
    (void)result;
}

static void SORVANE_CALL count_outcomes(void* context, const probe_target* target,
                                        const probe_outcome* outcomes, uint32_t count) {
    (void)context;
    (void)target;
    (void)outcomes;
    (void)count;
}

// The definition below does not repeat the linkage: it takes C linkage from this earlier
// declaration, so the two must stay in this order.
extern "C" int sorvane_header_check(void);

// The exports are assigned but not called, so compilation alone decides the outcome.
int sorvane_header_check(void) {
    run_export run = sorvane;
    free_export release = sorvanefree;
    target_callback on_target = count_target;
    summary_callback on_summary = count_summary;
    outcomes_export run_with_outcomes = sorvane_outcomes;
    outcome_callback on_outcomes = count_outcomes;
    measure_export measure = sorvane_measure;
    probe_outcome outcome;
    probe_target target;
    // Each constant must convert to int without a warning in all the listed language modes.
    int codes[10];
    codes[0] = PROBE_OK;
    codes[1] = PROBE_ERR_WINSOCK;
    codes[2] = PROBE_ERR_SOCKET;
    codes[3] = PROBE_ERR_BIND;
    codes[4] = PROBE_ERR_NO_TARGETS;
    codes[5] = PROBE_ERR_SELECT;
    codes[6] = PROBE_ERR_SEND;
    codes[7] = PROBE_ERR_NO_REPLY;
    codes[8] = PROBE_ERR_UNRESOLVED;
    codes[9] = PROBE_ERR_DUPLICATE;
    target.next = NULL;
    outcome.copy = -1;
    // Reading the variables keeps unused-variable warnings away. The sizeof operands must be
    // complete types, which is how sorvane_measure_options is covered without declaring an object
    // of it.
    return (int)sizeof(target.host) + outcome.copy + (run_with_outcomes != NULL) +
           (on_outcomes != NULL) + codes[9] + (run != NULL) + (release != NULL) +
           (on_target != NULL) + (on_summary != NULL) + (int)sizeof(target_result) +
           (measure != NULL) + PROBE_ERR_NOT_UNICAST + (int)sizeof(sorvane_measure_options);
}
