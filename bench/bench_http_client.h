// One keep-alive HTTP/1.1 client connection for the load generator: a
// request written, its answer read whole (Content-Length or chunked) before
// a deadline. Linux sockets; the benchmarks that use it are built for Linux.
#ifndef SORVANE_BENCH_HTTP_CLIENT_H
#define SORVANE_BENCH_HTTP_CLIENT_H

#include <cstdint>
#include <string>

struct http_answer {
    int status = 0;
    bool closes = false; // the server said `Connection: close`, or HTTP/1.0
    std::string body;
};

class http_connection {
  public:
    http_connection() = default;
    http_connection(const http_connection&) = delete;
    http_connection& operator=(const http_connection&) = delete;
    ~http_connection() {
        close();
    }

    bool open() const {
        return fd_ >= 0;
    }
    // From the local address `source` when it is not empty (a loopback
    // address other than 127.0.0.1, for a server's per-client shares).
    bool connect_to(const std::string& address, uint16_t port, const std::string& source = "");
    // Writes `request` and reads its answer; false when the answer is not
    // whole by `deadline` (wall_seconds()) or the connection failed.
    bool exchange(const std::string& request, double deadline, http_answer* answer);
    void close();

  private:
    bool fill(double deadline);
    bool read_line(double deadline, std::string* line);
    bool read_bytes(double deadline, size_t count, std::string* out);

    int fd_ = -1;
    std::string buffer_;
};

#endif
