// Builds without the HTTP library (the Windows build: Debian ships
// cpp-httplib for Linux only) say so when --serve is asked for.
#include "exporter/serve.h"

#include "domain/exit_status.h"

#include <cstdio>

namespace probe {

int serve(const options&) {
    std::fputs("sorvane-probe: --serve is not available in this build; the exporter is built "
               "for Linux only\n",
               stderr);
    return EXIT_BAD_INPUT;
}

} // namespace probe
