// The stop request shared by the platform files: a flag and a condition
// variable, set from the thread that receives the signals.
#include "probe_console.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace probe {

namespace {

std::mutex stop_mutex;
std::condition_variable stop_changed;
bool stop_flag = false;

} // namespace

void request_stop() {
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop_flag = true;
    }
    stop_changed.notify_all();
}

bool stop_requested() {
    std::lock_guard<std::mutex> lock(stop_mutex);
    return stop_flag;
}

bool wait_unless_stopped(double seconds) {
    std::unique_lock<std::mutex> lock(stop_mutex);
    auto limit = std::chrono::duration<double>(seconds > 0 ? seconds : 0);
    return !stop_changed.wait_for(lock, limit, [] { return stop_flag; });
}

void wait_for_stop() {
    std::unique_lock<std::mutex> lock(stop_mutex);
    stop_changed.wait(lock, [] { return stop_flag; });
}

} // namespace probe
