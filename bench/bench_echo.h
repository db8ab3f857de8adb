// The echo of the benchmarks: sorvane-echo's own engine (tools/echo),
// running on a thread of this process, with its defences set so that it
// answers every datagram of a measurement: no budget, every size, every
// source port. Every datagram goes back to its sender unchanged, from the
// address it was sent to.
#ifndef SORVANE_BENCH_ECHO_H
#define SORVANE_BENCH_ECHO_H

#include "engine/echo_server.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class bench_echo {
  public:
    bench_echo();
    ~bench_echo();
    bench_echo(const bench_echo&) = delete;
    bench_echo& operator=(const bench_echo&) = delete;

    // One socket on each dotted address, all on `port`, or with port 0 on
    // one that the system picks for the first. Returns the port, 0 on failure.
    uint16_t listen_on(const std::vector<std::string>& addresses, uint16_t port = 0);
    // One wildcard socket that answers from whatever local address was
    // probed (where the system tells a datagram's destination: Linux).
    // Returns the port, 0 on failure.
    uint16_t listen_any(uint16_t port = 0);
    // Starts the answering thread; stop() or the destructor ends it.
    void start();
    void stop();
    uint64_t echoed() const {
        return engine_->echoed();
    }

  private:
    bool socket_layer_ = false;
    std::unique_ptr<echo::echo_engine> engine_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Dotted text of 127.0.0.0/8 address number `index` counted from 127.0.0.2:
// 0 -> 127.0.0.2, 253 -> 127.0.0.255, 254 -> 127.0.1.0 ...
std::string loopback_address(uint32_t index);

#endif
