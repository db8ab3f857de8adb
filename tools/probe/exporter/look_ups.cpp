/*
 * Runs name look-ups on detached threads, so that a caller can stop waiting while its look-up is
 * still running. resolve() takes a slot, starts the thread and waits for the result; the thread
 * gives the slot back itself. Two shared states carry this, the pool's count and one call's
 * result, each under its own mutex.
 */
#include "exporter/look_ups.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>

namespace probe {

look_up_outcome look_up_pool::resolve(const std::vector<std::string>& hosts, look_up_family family,
                                      std::chrono::steady_clock::time_point limit,
                                      const std::function<bool()>& give_up,
                                      std::vector<host_address>* out) {
    {
        std::lock_guard<std::mutex> lock(taken_->mutex);
        // The test and the increment share one lock, so two callers cannot both take the last
        // slot.
        if (taken_->running >= slots_) {
            return look_up_outcome::busy;
        }
        ++taken_->running;
    }
    // Shared with the thread, which may outlive this call.
    struct look_up {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        std::vector<host_address> found;
    };
    auto shared = std::make_shared<look_up>();
    try {
        // Everything captured is a copy or a shared pointer, because the caller's arguments and
        // the pool may be gone before the thread ends.
        std::thread([taken = taken_, look_up = look_up_, shared, hosts, family] {
            std::vector<host_address> found = look_up(hosts, family);
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->found = std::move(found);
                shared->done = true;
            }
            shared->done_changed.notify_all();
            std::lock_guard<std::mutex> lock(taken->mutex);
            --taken->running;
        }).detach();
    } catch (const std::system_error&) {
        // No thread was started, so nobody else would give this slot back.
        std::lock_guard<std::mutex> lock(taken_->mutex);
        --taken_->running;
        return look_up_outcome::busy;
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        // With 250 ms left the waits are 100, 100 and 50 ms; a finished result is looked at before
        // the limit.
        auto slice =
            std::min(limit, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        if (shared->done_changed.wait_until(lock, slice, [&] { return shared->done; })) {
            *out = shared->found;
            return look_up_outcome::done;
        }
        if (std::chrono::steady_clock::now() >= limit) {
            return look_up_outcome::too_slow;
        }
        if (give_up && give_up()) {
            return look_up_outcome::given_up;
        }
    }
}

int look_up_pool::running() const {
    std::lock_guard<std::mutex> lock(taken_->mutex);
    return taken_->running;
}

} // namespace probe
