/*
 * Answers UDP datagrams from a single-threaded loop. serve builds a server, whose open must
 * succeed before run. Each turn of run waits for a readable socket or the next due time, drains
 * the ready sockets through handle, then sends the delayed echoes that have come due. handle
 * refuses a datagram, echoes it at once or copies it into the queue that send_due empties. The
 * listeners share one receive buffer and one set of counters.
 */
#include "echo_server.h"

#include "echo_net.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace echo {

namespace {

// IPv4 carries at most 65,507 bytes of UDP payload; one more byte of buffer
// tells a truncated datagram from a full one on systems that do not flag it.
constexpr size_t receive_capacity = 65536;
// Datagrams read from one ready socket before the others get their turn.
constexpr int reads_per_wake = 64;
// The longest wait, so a stop request is seen promptly everywhere.
constexpr uint64_t max_wait_us = 100000;
// Both limits apply: 64 MiB over 65,536 entries is 1,024 bytes each, so when payloads average more
// than that the byte limit is reached first.
constexpr size_t max_pending = 65536;
constexpr size_t max_pending_bytes = 64u << 20;

struct listener {
    listen_spec wanted;
    endpoint bound;
    net::socket_id socket = net::no_socket;
};

void report(const char* when, const counters& totals) {
    std::printf("sorvane-echo: %s: %s\n", when, format_counters(totals).c_str());
    std::fflush(stdout);
}

class server {
  public:
    // A given seed makes the impairment draws repeatable; otherwise the clock supplies one.
    // settings is kept by reference and must outlive the server.
    explicit server(const config& settings)
        : settings_(settings),
          limiter_(settings.rate_pps, settings.rate_burst, settings.rate_sources),
          impair_(settings.seed_given
                      ? settings.seed
                      : static_cast<uint64_t>(
                            std::chrono::steady_clock::now().time_since_epoch().count())),
          pending_(max_pending, max_pending_bytes), buffer_(new uint8_t[receive_capacity]) {}

    // Also runs after a failed open, closing the sockets opened before the failure.
    ~server() {
        for (const listener& l : listeners_) {
            if (l.socket != net::no_socket) {
                net::close_udp(l.socket);
            }
        }
    }

    bool open() {
        for (const listen_spec& wanted : settings_.listeners) {
            listener l;
            l.wanted = wanted;
            std::string error;
            l.socket = net::open_udp(wanted.local, &l.bound, &error);
            if (l.socket == net::no_socket) {
                std::fprintf(stderr, "sorvane-echo: %s\n", error.c_str());
                return false;
            }
            listeners_.push_back(l);
            std::printf("sorvane-echo: listening on %s (%s)\n", format_endpoint(l.bound).c_str(),
                        describe(wanted.imp).c_str());
        }
        std::fflush(stdout);
        // Same order as listeners_, because run uses one index for both.
        sockets_.clear();
        for (const listener& l : listeners_) {
            sockets_.push_back(l.socket);
        }
        return true;
    }

    void run() {
        std::unique_ptr<bool[]> ready(new bool[sockets_.size()]);
        uint64_t interval_us = static_cast<uint64_t>(settings_.stats_interval_s * 1e6);
        uint64_t next_stats = interval_us > 0 ? net::now_us() + interval_us : UINT64_MAX;
        while (!net::stop_requested()) {
            uint64_t now = net::now_us();
            // An empty queue and disabled stats both give UINT64_MAX, which leaves the 100 ms cap.
            // A wake time already past gives timeout 0, and one 1,500 µs ahead gives 2 ms.
            uint64_t wake = std::min({pending_.next_due_us(), next_stats, now + max_wait_us});
            // Round up: waking a little late keeps delays lower bounds.
            int timeout_ms = wake <= now ? 0 : static_cast<int>((wake - now + 999) / 1000);
            if (!net::wait_readable(sockets_.data(), sockets_.size(), ready.get(), timeout_ms)) {
                std::fprintf(stderr, "sorvane-echo: waiting on the sockets failed\n");
                break;
            }
            for (size_t i = 0; i < listeners_.size(); ++i) {
                if (ready[i]) {
                    drain(i);
                }
            }
            // The clock is read again because draining takes time, and echoes queued meanwhile may
            // be due already.
            send_due(net::now_us());
            now = net::now_us();
            if (now >= next_stats) {
                report("stats", totals_);
                // Counted from now, so a late report moves the next one instead of causing several
                // in a row.
                next_stats = now + interval_us;
            }
        }
        report("exit", totals_);
    }

  private:
    // Failed and truncated reads use up turns too, so a socket that keeps failing cannot hold up
    // the others.
    void drain(size_t index) {
        const listener& l = listeners_[index];
        for (int n = 0; n < reads_per_wake; ++n) {
            size_t length = 0;
            endpoint from;
            endpoint to = l.bound;
            auto status =
                net::receive(l.socket, buffer_.get(), receive_capacity, &length, &from, &to);
            if (status == net::receive_status::empty) {
                return;
            }
            if (status == net::receive_status::failed) {
                ++totals_.receive_errors;
                continue;
            }
            ++totals_.received;
            if (status == net::receive_status::truncated || length >= receive_capacity) {
                ++totals_.truncated;
                continue;
            }
            // The payload stays in buffer_, which the next receive overwrites, so handle must send
            // or copy it before it returns.
            handle(index, from, to, length, net::now_us());
        }
    }

    // The order of the checks matters: a loop port or a source not allowed is refused before it
    // reaches the limiter, while a datagram lost to impairment has already passed it. A duplicated
    // datagram passes the limiter once.
    void handle(size_t index, const endpoint& from, const endpoint& to, size_t length,
                uint64_t now) {
        const impairment& imp = listeners_[index].wanted.imp;
        if (is_loop_port(from.port)) {
            ++totals_.loop_port;
            return;
        }
        if (!source_allowed(settings_.allow, from.address)) {
            ++totals_.not_allowed;
            return;
        }
        if (!limiter_.allow(from.address, now)) {
            ++totals_.rate_limited;
            return;
        }
        if (impair_.lose(imp)) {
            ++totals_.impairment_loss;
            return;
        }
        int copies = impair_.duplicate(imp) ? 2 : 1;
        for (int copy = 0; copy < copies; ++copy) {
            // Drawn for each copy, so with jitter the second can leave before the first, or one at
            // once and the other later.
            uint64_t delay = impair_.delay_us(imp);
            if (delay == 0) {
                echo_now(index, from, to, buffer_.get(), length, copy > 0);
                continue;
            }
            pending_echo later;
            later.due_us = now + delay;
            later.listener = index;
            later.to = from;
            later.from = to;
            later.payload.assign(buffer_.get(), buffer_.get() + length);
            if (!pending_.push(std::move(later))) {
                ++totals_.queue_full;
            } else if (copy > 0) {
                ++totals_.duplicated;
            }
        }
    }

    void echo_now(size_t index, const endpoint& to, const endpoint& from, const uint8_t* data,
                  size_t length, bool extra) {
        if (net::send(listeners_[index].socket, data, length, to, from)) {
            ++totals_.echoed;
            if (extra) {
                ++totals_.duplicated;
            }
        } else {
            ++totals_.send_errors;
        }
    }

    // Sends in order of due time until the earliest echo left lies after now. An extra copy was
    // counted as duplicated when it was queued, so that counter stays untouched here.
    void send_due(uint64_t now) {
        pending_echo due;
        while (pending_.pop_due(now, &due)) {
            if (net::send(listeners_[due.listener].socket, due.payload.data(), due.payload.size(),
                          due.to, due.from)) {
                ++totals_.echoed;
            } else {
                ++totals_.send_errors;
            }
        }
    }

    const config& settings_;
    rate_limiter limiter_;
    impairer impair_;
    due_queue pending_;
    std::unique_ptr<uint8_t[]> buffer_;
    std::vector<listener> listeners_;
    std::vector<net::socket_id> sockets_;
    counters totals_;
};

} // namespace

int serve(const config& settings) {
    std::string error;
    if (!net::start(&error)) {
        std::fprintf(stderr, "sorvane-echo: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    {
        // The server lives in this inner block so that its destructor closes the sockets before
        // net::stop runs.
        net::install_stop_handler();
        server s(settings);
        if (s.open()) {
            s.run();
        } else {
            status = 1;
        }
    }
    net::stop();
    return status;
}

} // namespace echo
