/* Compiled as C89, C90, C99, C11 and C17 with every warning an error: the
 * public header must stay plain, portable C for hosts built with any of them
 * (check_header_modes.py). */
#include <sorvane.h>
#include <sorvane.h> /* the guard makes a second inclusion harmless */

#ifdef SORVANE_CHECK_FALSE_LAYOUT
/* Must not compile: the layout checks work in this language mode. */
SORVANE_LAYOUT(sizeof(probe_target) == 1, "a false layout check");
#endif

/* These pointer types spell out each export's signature by hand. The assignments in
   sorvane_header_check make the compiler compare them with the header's prototypes, so a changed
   parameter or return type stops the build. */
typedef probe_result*(SORVANE_CALL* run_export)(probe_target*, int32_t, target_callback,
                                                summary_callback);
typedef void(SORVANE_CALL* free_export)(probe_result*);
typedef probe_result*(SORVANE_CALL* outcomes_export)(probe_target*, int32_t, target_callback,
                                                     summary_callback, outcome_callback, void*);
typedef int32_t(SORVANE_CALL* measure_export)(const sorvane_endpoint*, uint32_t,
                                              const sorvane_measure_options*, sorvane_measurement*);

/* The stub bodies only cast their parameters to void, because an unused parameter would otherwise
   be a warning and so an error. */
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

/* A non-static function defined without an earlier prototype draws a warning in strict C builds,
   so the prototype comes first. */
int sorvane_header_check(void);

/* Nothing in the library is called here: the exports are only assigned to pointers, so compiling
   the function is the test. */
int sorvane_header_check(void) {
    run_export run = sorvane;
    free_export release = sorvanefree;
    target_callback on_target = count_target;
    summary_callback on_summary = count_summary;
    outcomes_export run_with_outcomes = sorvane_outcomes;
    outcome_callback on_outcomes = count_outcomes;
    measure_export measure = sorvane_measure;
    sorvane_measure_options options;
    sorvane_measurement measurement;
    sorvane_endpoint endpoint;
    probe_outcome outcome;
    probe_target target;
    /* Storing the constants in an int array shows that each one exists and converts to int without
       a warning. */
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
    options.size = (uint32_t)sizeof options;
    options.cancel = NULL;
    measurement.size = (uint32_t)sizeof measurement;
    endpoint.host = "192.0.2.7";
    /* The sum has no meaning as a number. It reads the variables set above, so none is reported as
       set but unused, and sizeof needs the record types to be complete. */
    return (int)sizeof(target.host) + outcome.copy + (run_with_outcomes != NULL) +
           (on_outcomes != NULL) + codes[9] + (run != NULL) + (release != NULL) +
           (on_target != NULL) + (on_summary != NULL) + (int)sizeof(target_result) +
           (measure != NULL) + (int)options.size + (int)measurement.size + (endpoint.host != NULL) +
           PROBE_ERR_CANCELLED + PROBE_ERR_BAD_HOST + (int)sizeof(sorvane_target_report);
}
