// The endpoint of the counters for Prometheus (--metrics ADDR:PORT, off by
// default): a small HTTP server that answers GET /metrics and nothing else,
// with the text its caller makes (engine/echo_metrics.h). It faces whoever
// can reach the port, so no client can hold it: at most `max_connections`
// open at once and `max_per_source` from one address (beyond them 503 at
// once), a request head of at most `max_head_bytes` that must arrive whole
// within `head_seconds` of the connection, an answer that must be taken
// within `write_seconds`, one request per connection, nothing after the head
// served (it is read and dropped for at most `linger_seconds`, then the
// connection is closed). The sockets are echo_metrics_posix.cpp's (none on
// Windows: echo_metrics_win32.cpp); the answers echo_metrics_answer.cpp's.
#pragma once

#include "domain/echo_address.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace echo {

constexpr size_t metrics_max_connections = 16;
constexpr size_t metrics_max_per_source = 4;
constexpr size_t metrics_max_head_bytes = 8192;
constexpr double metrics_head_seconds = 5;
constexpr double metrics_write_seconds = 5;
constexpr double metrics_linger_seconds = 1; // reading what follows an answered head

// What the server answers one request head (up to the blank line): the
// whole HTTP answer. `body` makes the metrics when they are asked for.
std::string metrics_answer(const std::string& head, const std::function<std::string()>& body);

class metrics_server {
  public:
    metrics_server();
    ~metrics_server();
    metrics_server(const metrics_server&) = delete;
    metrics_server& operator=(const metrics_server&) = delete;
    // Binds `where` and serves on a thread of its own; false with the
    // system's reason when it cannot. `body` is called on that thread.
    bool start(const endpoint& where, std::function<std::string()> body, std::string* error);
    // The address and port bound.
    endpoint bound() const {
        return bound_;
    }
    void stop();

  private:
    struct running; // the socket and thread, where the system has them
    endpoint bound_;
    std::unique_ptr<running> running_;
};

} // namespace echo
