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

#include "exporter/metrics.h"

#include <httplib.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace probe {

// Descriptors kept free beside the connections: the listening socket, the
// standard streams, the measurement's sockets, the name look-ups and a
// connection being refused.
constexpr long descriptor_reserve = 32;

struct http_limits {
    // Far above what a fleet needs (one Prometheus keeps about as many as
    // its scrapes under way, some hundreds); fewer under a low descriptor
    // limit. Shared between client addresses by admissible().
    int max_connections = 4096;
    size_t max_request_line = size_t{64} * 1024; // room for a set of 2000 targets
    size_t max_header_bytes = size_t{16} * 1024; // after the request line
    int max_header_lines = 100;
    double head_seconds = 10;  // a whole request head, from its first byte
    double idle_seconds = 5;   // before the next request on a kept-alive connection
    double write_seconds = 10; // a whole answer
    double linger_seconds = 1; // unread bytes drained after a refused body, at most
    int max_requests_per_connection = 1000;
};

// `wanted` connections, or fewer when the process may open only
// `descriptor_limit` descriptors (negative: no limit known), so that a
// connection beyond the limit is answered 503 instead of never accepted.
int connection_limit(int wanted, long descriptor_limit);
// The share of `limit` (requests waiting, connections open) each client
// address is sure of: an eighth.
int fair_share(int limit);
// What stays free for clients within their share however much one client
// beyond its share asks for: a quarter of `limit`.
int share_reserve(int limit);
// Whether one more may be admitted when `open` of `limit` are in use,
// `from_source` of them the client's own: within its share while the limit
// is not reached; beyond its share (idle capacity borrowed) only while the
// reserve stays free. So one client may use most of an idle exporter (a
// Prometheus whose thousand one-target scrapes overlap), and never all of
// it: another client always finds room.
bool admissible(int open, int from_source, int limit);

// For a handler: a check, for any thread to make while the request on this
// thread waits, of whether its client has closed (or reset) the connection.
std::function<bool()> client_gone_check();
// For a handler: the request's head announced a body (a non-zero
// Content-Length or a Transfer-Encoding), which is never read.
bool request_announces_body();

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
    // Connections and request heads refused before any handler, by reason.
    std::array<uint64_t, connection_refusals> refused_connections() const;

  private:
    bool process_and_close_socket(socket_t sock) override;
    void serve_connection(socket_t sock);
    // Null when admitted, else the status line of the refusal.
    const char* admit(const std::string& source);
    void leave(const std::string& source);
    void count(connection_refusal reason);

    http_limits limits_;
    std::atomic<bool> stopping_{false};
    std::array<std::atomic<uint64_t>, connection_refusals> refused_{};
    mutable std::mutex mutex_;
    std::condition_variable connections_changed_;
    int open_ = 0;
    std::map<std::string, int> open_by_source_;
};

} // namespace probe
