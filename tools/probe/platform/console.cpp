// The stop request shared by the platform files: a flag and a condition
// variable, set from the thread that receives the signals. That thread may
// still be inside request_stop() when main() returns, so the state is never
// destroyed, and it is notified under the lock, so that no waiter can go on
// before the notifying thread is done with it.
#include "platform/console.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace probe {

namespace {

struct stop_state {
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false;
};

stop_state& state() {
    static stop_state* shared = new stop_state;
    return *shared;
}

} // namespace

void request_stop() {
    stop_state& stop = state();
    std::lock_guard<std::mutex> lock(stop.mutex);
    stop.requested = true;
    stop.changed.notify_all();
}

bool stop_requested() {
    stop_state& stop = state();
    std::lock_guard<std::mutex> lock(stop.mutex);
    return stop.requested;
}

bool wait_unless_stopped(double seconds) {
    stop_state& stop = state();
    std::unique_lock<std::mutex> lock(stop.mutex);
    auto limit = std::chrono::duration<double>(seconds > 0 ? seconds : 0);
    return !stop.changed.wait_for(lock, limit, [&stop] { return stop.requested; });
}

int text_columns() {
    const char* text = std::getenv("COLUMNS");
    if (text != nullptr && *text != '\0' && std::strlen(text) <= 5 &&
        std::strspn(text, "0123456789") == std::strlen(text)) {
        int columns = std::atoi(text);
        if (columns > 0) {
            return columns;
        }
    }
    return stdout_terminal_columns();
}

int table_columns() {
    return stdout_is_terminal() ? text_columns() : 0;
}

void wait_for_stop() {
    stop_state& stop = state();
    std::unique_lock<std::mutex> lock(stop.mutex);
    stop.changed.wait(lock, [&stop] { return stop.requested; });
}

} // namespace probe
