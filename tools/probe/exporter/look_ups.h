// The exporter's name look-ups, at most a fixed number at a time, each on a
// thread of its own that ends when the look-up does. A request that finds
// every slot taken is refused at once, so that a name server that never
// answers holds only these threads, never one per request.
#pragma once

#include "platform/os.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace probe {

// Look-ups running at once, each for one request's names.
constexpr int max_look_ups = 8;

enum class look_up_outcome {
    done,     // *out holds one entry per host
    busy,     // every slot was taken: nothing was started
    too_slow, // not done by the limit; it goes on alone and frees its slot when it ends
    given_up, // `give_up` said so first; the same
};

class look_up_pool {
  public:
    // `look_up` is the resolver (the tests' seam or the system's).
    explicit look_up_pool(
        int slots,
        std::function<std::vector<host_address>(const std::vector<std::string>&, look_up_family)>
            look_up)
        : taken_(std::make_shared<taken>()), slots_(slots), look_up_(std::move(look_up)) {}

    // Looks `hosts` up for `family`, waiting until `limit` at most and
    // asking `give_up` every tenth of a second.
    look_up_outcome resolve(const std::vector<std::string>& hosts, look_up_family family,
                            std::chrono::steady_clock::time_point limit,
                            const std::function<bool()>& give_up, std::vector<host_address>* out);

    int running() const;

  private:
    // Shared with the look-up threads, which may outlive the pool.
    struct taken {
        std::mutex mutex;
        int running = 0;
    };
    std::shared_ptr<taken> taken_;
    int slots_;
    std::function<std::vector<host_address>(const std::vector<std::string>&, look_up_family)>
        look_up_;
};

} // namespace probe
