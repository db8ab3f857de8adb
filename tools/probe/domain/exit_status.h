// Exit statuses of sorvane-probe (documented in README.md).
#pragma once

namespace probe {

enum exit_status {
    EXIT_ANSWERED = 0,   // the run completed and at least one target answered
    EXIT_NO_ANSWER = 1,  // the run completed and no target answered
    EXIT_BAD_INPUT = 2,  // the command line or a target file was rejected; nothing was sent
    EXIT_NO_USABLE = 3,  // no target resolved to a new address; nothing was sent
    EXIT_RUN_FAILED = 4, // the run failed (socket layer, socket, bind, wait) or ran out of memory
};

} // namespace probe
