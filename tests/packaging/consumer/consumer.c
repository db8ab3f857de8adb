/* A host built against the installed tree: one target that needs no look-up
 * and cannot resolve, so the run ends before sending. */
#include <sorvane.h>
#include <string.h>
#if defined(_WIN32)
#include <windows.h>
#define NEW_TARGET() HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(probe_target))
#else
#include <stdlib.h>
#define NEW_TARGET() calloc(1, sizeof(probe_target))
#endif

int main(void) {
    probe_target* target = (probe_target*)NEW_TARGET();
    if (target == NULL) {
        return 10;
    }
    strcpy(target->host, "255.255.255.255");
    target->port = 7;
    probe_result* result = sorvane(target, 0, NULL, NULL);
    if (result == NULL) {
        return 11;
    }
    int ok = result->status == PROBE_ERR_NO_TARGETS && result->expected_replies == 5 &&
             result->results != NULL && result->results->target == target &&
             target->status == PROBE_ERR_UNRESOLVED;
    sorvanefree(result);
    return ok ? 0 : 12;
}
