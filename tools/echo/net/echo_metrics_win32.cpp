// The Windows program has no metrics endpoint (the counter lines remain).
#include "net/echo_metrics_server.h"

namespace echo {

struct metrics_server::running {};

metrics_server::metrics_server() = default;
metrics_server::~metrics_server() = default;

bool metrics_server::start(const endpoint&, std::function<std::string()>, std::string* error) {
    *error = "--metrics is not available in the Windows program";
    return false;
}

void metrics_server::stop() {}

} // namespace echo
