// The exit status of a measurement and the line on stderr that says why,
// as the command line and --watch report it.
#pragma once

#include "measurement/measure.h"

#include <string>

namespace probe {

// What a measurement means for the exit status.
struct verdict {
    int exit_code = 0;
    std::string message; // one line for stderr; empty when the run answered
};

verdict judge(const measurement& result);

} // namespace probe
