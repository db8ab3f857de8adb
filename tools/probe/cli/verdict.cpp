/*
 * Maps a measurement to an exit code and, unless a target answered, a message; the first matching
 * condition decides, so the count of answers is consulted only once the status is PROBE_OK.
 */
#include "cli/verdict.h"

#include "domain/exit_status.h"
#include "output/format.h"

#include <sorvane.h>

namespace probe {

verdict judge(const measurement& result) {
    verdict judged;
    if (result.out_of_memory) {
        judged.exit_code = EXIT_RUN_FAILED;
        judged.message = "a run could not be made (out of memory)";
    } else if (result.status == PROBE_ERR_NO_TARGETS) {
        judged.exit_code = EXIT_NO_USABLE;
        judged.message =
            "no usable target: every host was unresolvable or repeated an earlier target";
    } else if (result.status != PROBE_OK) {
        // With result.runs at 3 the message begins "run 3 failed with status"; at 1 or below it
        // says "the run".
        judged.exit_code = EXIT_RUN_FAILED;
        judged.message = (result.runs > 1 ? "run " + std::to_string(result.runs) : "the run") +
                         " failed with status " + std::to_string(result.status) + " (" +
                         status_name(result.status) + ": " + run_status_text(result.status) + ")";
    } else if (result.answered() == 0) {
        judged.exit_code = EXIT_NO_ANSWER;
        judged.message = "no target answered";
    } else {
        judged.exit_code = EXIT_ANSWERED;
    }
    return judged;
}

} // namespace probe
