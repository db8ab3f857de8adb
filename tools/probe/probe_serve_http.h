// The exporter's HTTP server: cpp-httplib parses each request head, routes it
// and writes the answer, while the connections are read here, so that what a
// client sends is bounded before the library sees any of it. A request head
// is read whole, within byte, line and time limits, and handed over without
// anything after it: a body is never read (the handlers refuse requests that
// announce one, and such a connection is closed after the answer). Each
// connection has a thread of its own, up to a limit, so that slow or idle
// clients hold only their own. The library is handed the request line
// without its query (its own limit on a request line is 8 KiB, too short
// for a large set); a handler finds the whole target as the client sent it
// in Request::target, and Request::params empty.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace probe {

struct http_limits {
    int max_connections = 512;
    size_t max_request_line = 64 * 1024; // room for a set of 2000 targets
    size_t max_header_bytes = 16 * 1024; // after the request line
    int max_header_lines = 100;
    double head_seconds = 10;  // a whole request head, from its first byte
    double idle_seconds = 5;   // before the next request on a kept-alive connection
    double write_seconds = 10; // a whole answer
    double linger_seconds = 1; // unread bytes drained after a refused body, at most
    int max_requests_per_connection = 1000;
};

class bounded_server : public httplib::Server {
  public:
    explicit bounded_server(const http_limits& limits);

    // After binding: a longer queue of connections waiting to be accepted
    // than the library's 5, so that a burst of scrapers is not made to retry
    // its connections a second later.
    void lengthen_accept_queue();

    // Idle connections end and heads being read are dropped within a tenth
    // of a second; answers being written still go out.
    void stop_connections();
    // True when every connection has ended within `seconds`.
    bool wait_for_connections(double seconds);
    int open_connections() const;
    // Connections refused because max_connections were open.
    uint64_t refused_connections() const;

  private:
    bool process_and_close_socket(socket_t sock) override;
    void serve_connection(socket_t sock);

    http_limits limits_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> refused_{0};
    mutable std::mutex mutex_;
    std::condition_variable connections_changed_;
    int open_ = 0;
};

} // namespace probe
