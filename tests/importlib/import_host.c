/*
 * The smallest host that links against sorvane.lib instead of loading the
 * DLL: it calls both exports once, with an empty list, and exits 0 when the
 * result is what an empty list gives. Built twice: by clang for the MSVC ABI
 * and linked by lld-link without any C runtime (entry point `start`), and by
 * mingw-w64 with GNU ld (SORVANE_HOST_MAIN). Compiling the header here also
 * checks its record layouts under the MSVC ABI.
 */
#include "sorvane.h"

static int summaries;

static void SORVANE_CALL on_summary(probe_result* result) {
    summaries += result != 0;
}

int start(void) {
    probe_result* result = sorvane(0, -2, 0, on_summary);
    int failures = 0;
    if (result == 0) {
        return 10;
    }
    failures += result->status != PROBE_ERR_NO_TARGETS;
    failures += result->expected_replies != 5;
    failures += result->targets != 0 || result->results != 0;
    failures += summaries != 1;
    sorvanefree(result);
    return failures;
}

#if defined(SORVANE_HOST_MAIN)
int main(void) {
    return start();
}
#endif
