/*
 * Reports a failed FUZZ_CHECK on stderr, then kills the process.
 */
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

void fuzz_fail(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    // Must not return: the header declares this function [[noreturn]].
    std::abort();
}
