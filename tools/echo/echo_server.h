// The event loop: one socket per listen address, one due-time queue for the
// delayed echoes, serviced through the wait's timeout.
#pragma once

#include "echo_options.h"

namespace echo {

// Runs until a stop is requested. Returns the exit status.
int serve(const config& settings);

} // namespace echo
