// The echo engine: one socket per listen address, the checks of each
// datagram, the reflection budget, the memory of recent echoes and the
// due-time queue of delayed ones, serviced through the wait's timeout. The
// sorvane-echo program runs it until a stop signal; the benchmarks run it on
// a thread of their own.
#pragma once

#include "decision/echo_decision.h"
#include "decision/echo_settings.h"
#include "engine/echo_counters.h"
#include "engine/echo_due_queue.h"
#include "engine/echo_impairment.h"
#include "net/echo_net.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace echo {

class echo_engine {
  public:
    // Expects the socket layer started (net::start).
    explicit echo_engine(const config& settings);
    ~echo_engine();
    echo_engine(const echo_engine&) = delete;
    echo_engine& operator=(const echo_engine&) = delete;

    // Binds every listener of the settings; false with a message when one
    // cannot be bound.
    bool open(std::string* error);
    // Binds one more listener before run(); bound receives its address and
    // port.
    bool add_listener(const listener_config& wanted, endpoint* bound, std::string* error);
    // The addresses and ports actually bound, in --listen order.
    std::vector<endpoint> bound() const;
    // Serves until a stop is requested (net::stop_requested) or `stop`
    // becomes true; the delayed echoes still queued then are counted as
    // queued-at-exit. With a stats interval, prints the counters on stdout
    // as it goes.
    void run(const std::atomic<bool>& stop);
    // Prints one line per listener and one of the totals on stdout, as far
    // as stdout takes them in a moment (2 s at the exit; net::write_stdout).
    void report(const char* when) const;
    counters listener_counters(size_t index) const;
    counters totals() const;
    // Each listener's counters as run() last published them (at most 0.1 s
    // old while it serves); may be read from any thread.
    std::vector<counters> published() const;
    // Echoes handed to the kernel so far; may be read from any thread.
    uint64_t echoed() const {
        return echoed_.load(std::memory_order_relaxed);
    }

  private:
    struct listener {
        listener_config wanted;
        endpoint bound;
        net::socket_id socket = net::no_socket;
        counters count;
    };
    void drain(size_t index);
    void handle(size_t index, const endpoint& from, const endpoint& to, const uint8_t* data,
                size_t length, uint64_t now);
    bool send(size_t index, const endpoint& to, const endpoint& from, const uint8_t* data,
              size_t length, uint64_t now);
    void send_due(uint64_t now);

    config settings_;
    datagram_decision decision_;
    impairer impair_;
    due_queue pending_;
    std::unique_ptr<uint8_t[]> buffers_;
    std::vector<net::received_datagram> slots_;
    std::vector<net::outgoing_datagram> outgoing_; // this batch's prompt echoes
    std::vector<listener> listeners_;
    std::vector<net::socket_id> sockets_;
    std::atomic<uint64_t> echoed_{0};
    mutable std::mutex published_mutex_;
    std::vector<counters> published_;
};

// The start line that says what the responder answers and how to change it.
std::string answering_line(const config& settings);

// The program: starts the socket layer, opens the listeners, switches user
// (--user), serves until a stop signal and prints the counters. Returns the
// exit status.
int serve(const config& settings);

} // namespace echo
