// sorvane-echo: the UDP echo responder for the machines being measured.
#include "cli/echo_options.h"
#include "engine/echo_server.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    echo::config settings;
    int status = echo::parse_options(args, &settings);
    if (status >= 0) {
        return status;
    }
    return echo::serve(settings);
}
