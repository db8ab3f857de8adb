#include "probe_serve_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

namespace probe {

namespace {

using clock_type = std::chrono::steady_clock;

clock_type::time_point after(double seconds) {
    return clock_type::now() +
           std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

// Milliseconds to poll for: until `limit`, but never more than a tenth of a
// second, so that a stop is seen.
int poll_slice_ms(clock_type::time_point limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - clock_type::now());
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 100)));
}

bool wait_for(int fd, short events, clock_type::time_point limit, const std::atomic<bool>* stop) {
    while (clock_type::now() < limit && (stop == nullptr || !*stop)) {
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, poll_slice_ms(limit));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

bool send_all(int fd, const char* data, size_t size, clock_type::time_point limit) {
    while (size > 0) {
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= static_cast<size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!wait_for(fd, POLLOUT, limit, nullptr)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

std::string address_of(int fd, bool peer, int* port) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int got = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                   : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET_ADDRSTRLEN] = "";
    if (got != 0 || address.sin_family != AF_INET ||
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) {
        *port = -1;
        return std::string();
    }
    *port = ntohs(address.sin_port);
    return text;
}

// One request head for the library, then the end of the stream; answers go
// straight to the socket, each within its own time.
class head_stream : public httplib::Stream {
  public:
    head_stream(int fd, std::string head, double write_seconds)
        : fd_(fd), head_(std::move(head)), write_limit_(after(write_seconds)) {}

    bool is_readable() const override {
        return position_ < head_.size();
    }
    bool is_writable() const override {
        return wait_for(fd_, POLLOUT, write_limit_, nullptr);
    }
    ssize_t read(char* ptr, size_t size) override {
        size_t count = std::min(size, head_.size() - position_);
        std::copy_n(head_.data() + position_, count, ptr);
        position_ += count;
        return static_cast<ssize_t>(count);
    }
    ssize_t write(const char* ptr, size_t size) override {
        return send_all(fd_, ptr, size, write_limit_) ? static_cast<ssize_t>(size) : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = address_of(fd_, true, &port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = address_of(fd_, false, &port);
    }
    socket_t socket() const override {
        return fd_;
    }

  private:
    int fd_;
    std::string head_;
    size_t position_ = 0;
    clock_type::time_point write_limit_;
};

enum class head_outcome { complete, gone, line_too_long, headers_too_large, too_slow };

struct request_head {
    std::string for_library; // request line without the query, then the header lines
    std::string target;      // as sent
    bool announces_body = false;
};

bool lower_case_starts(const std::string& text, size_t at, const char* prefix) {
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        if (at + i >= text.size() || std::tolower(static_cast<unsigned char>(text[at + i])) !=
                                         static_cast<unsigned char>(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Takes a head apart: the target out of the request line, and whether a body
// is announced. A request line that is not METHOD SP TARGET SP VERSION goes
// to the library as it came, which answers 400.
void split_head(const std::string& head, request_head* out) {
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    std::string rest = head.substr(line_end);
    if (first == std::string::npos || last == first) {
        out->for_library = head;
    } else {
        out->target = line.substr(first + 1, last - first - 1);
        std::string path = out->target.substr(0, out->target.find('?'));
        out->for_library = line.substr(0, first + 1) + path + line.substr(last) + rest;
    }
    for (size_t at = line_end + 2; at < head.size(); at = head.find("\r\n", at) + 2) {
        bool length = lower_case_starts(head, at, "content-length:");
        if (length) {
            size_t value = head.find_first_not_of(" \t", at + 15);
            if (value != std::string::npos && head.compare(value, 3, "0\r\n") == 0) {
                length = false;
            }
        }
        if (length || lower_case_starts(head, at, "transfer-encoding:")) {
            out->announces_body = true;
        }
    }
}

// Reads until the end of a request head ("\r\n\r\n") into `buffer`, which may
// already hold the start of it; the head is cut off the front of the buffer.
head_outcome read_head(int fd, std::string* buffer, const http_limits& limits,
                       const std::atomic<bool>& stopping, request_head* out) {
    // A kept-alive connection may idle until the first byte of the next request.
    if (buffer->empty()) {
        if (!wait_for(fd, POLLIN, after(limits.idle_seconds), &stopping)) {
            return head_outcome::gone;
        }
    }
    auto limit = after(limits.head_seconds);
    size_t searched = 0;
    for (;;) {
        size_t line_end = buffer->find("\r\n");
        size_t end = buffer->find("\r\n\r\n", searched);
        if (line_end == std::string::npos ? buffer->size() > limits.max_request_line
                                          : line_end > limits.max_request_line) {
            return head_outcome::line_too_long;
        }
        size_t head_end = end == std::string::npos ? buffer->size() : end + 4;
        if (line_end != std::string::npos) {
            // Line feeds from the request line's to the blank line's: one a
            // header line, and two more.
            size_t header_bytes = head_end - line_end;
            size_t lines = static_cast<size_t>(
                std::count(buffer->begin() + static_cast<std::ptrdiff_t>(line_end),
                           buffer->begin() + static_cast<std::ptrdiff_t>(head_end), '\n'));
            if (header_bytes > limits.max_header_bytes ||
                lines > static_cast<size_t>(limits.max_header_lines) + 2) {
                return head_outcome::headers_too_large;
            }
        }
        if (end != std::string::npos) {
            split_head(buffer->substr(0, end + 4), out);
            buffer->erase(0, end + 4);
            return head_outcome::complete;
        }
        searched = buffer->size() < 3 ? 0 : buffer->size() - 3;
        char chunk[4096];
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            buffer->append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return head_outcome::gone;
        } else if (!wait_for(fd, POLLIN, limit, &stopping)) {
            return stopping ? head_outcome::gone : head_outcome::too_slow;
        }
    }
}

// An answer the library never sees: for heads it is not given.
void answer_directly(int fd, const char* status, const char* reason, double seconds) {
    std::string text = std::string(reason) + "\n";
    std::string answer = std::string("HTTP/1.1 ") + status +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    send_all(fd, answer.data(), answer.size(), after(seconds));
}

// Closes after the client had the answer: what it still sends (a body that
// was refused) is read and dropped for a short while, so that closing with
// unread bytes does not reset the connection before the answer is read.
void close_after_answer(int fd, double linger_seconds) {
    shutdown(fd, SHUT_WR);
    auto limit = after(linger_seconds);
    size_t drained = 0;
    char sink[4096];
    while (drained < 16 * 1024 * 1024 && wait_for(fd, POLLIN, limit, nullptr)) {
        ssize_t got = recv(fd, sink, sizeof sink, 0);
        if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR))) {
            break;
        }
        drained += got > 0 ? static_cast<size_t>(got) : 0;
    }
    close(fd);
}

// Whether the connection served on this thread is within the limit: decided
// on the accepting thread, in the order connections were accepted, and read
// by the connection's own thread.
thread_local bool connection_admitted = false;

// A thread per connection; the server counts and bounds them.
class thread_per_task : public httplib::TaskQueue {
  public:
    explicit thread_per_task(std::function<bool()> admit) : admit_(std::move(admit)) {}

    void enqueue(std::function<void()> fn) override {
        bool admitted = admit_();
        try {
            std::thread([fn, admitted] {
                connection_admitted = admitted;
                fn();
            }).detach();
        } catch (const std::system_error&) {
            connection_admitted = admitted; // no thread to be had: served on this one
            fn();
        }
    }
    void shutdown() override {}

  private:
    std::function<bool()> admit_;
};

} // namespace

bounded_server::bounded_server(const http_limits& limits) : limits_(limits) {
    new_task_queue = [this] {
        return new thread_per_task([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            bool admitted = open_ < limits_.max_connections;
            open_ += admitted ? 1 : 0;
            return admitted;
        });
    };
}

void bounded_server::lengthen_accept_queue() {
    // listen() again on a listening socket only changes its queue's length.
    ::listen(svr_sock_.load(), limits_.max_connections);
}

void bounded_server::stop_connections() {
    stopping_ = true;
}

bool bounded_server::wait_for_connections(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return connections_changed_.wait_until(lock, after(seconds), [&] { return open_ == 0; });
}

int bounded_server::open_connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

uint64_t bounded_server::refused_connections() const {
    return refused_;
}

bool bounded_server::process_and_close_socket(socket_t sock) {
    int flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    if (!connection_admitted) {
        ++refused_;
        answer_directly(sock, "503 Service Unavailable", "busy: too many open connections", 0.1);
        close(sock);
        return true;
    }
    serve_connection(sock);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --open_;
    }
    connections_changed_.notify_all();
    return true;
}

void bounded_server::serve_connection(socket_t sock) {
    std::string buffer;
    for (int served = 0; served < limits_.max_requests_per_connection && !stopping_; ++served) {
        request_head head;
        switch (read_head(sock, &buffer, limits_, stopping_, &head)) {
        case head_outcome::complete:
            break;
        case head_outcome::gone:
            close(sock);
            return;
        case head_outcome::line_too_long:
            answer_directly(sock, "414 URI Too Long", "the request line is too long",
                            limits_.write_seconds);
            close_after_answer(sock, limits_.linger_seconds);
            return;
        case head_outcome::headers_too_large:
            answer_directly(sock, "431 Request Header Fields Too Large",
                            "the request has too many or too long header lines",
                            limits_.write_seconds);
            close_after_answer(sock, limits_.linger_seconds);
            return;
        case head_outcome::too_slow:
            answer_directly(sock, "408 Request Timeout", "the request head came too slowly",
                            limits_.write_seconds);
            close_after_answer(sock, limits_.linger_seconds);
            return;
        }
        bool last =
            head.announces_body || stopping_ || served + 1 == limits_.max_requests_per_connection;
        head_stream stream(sock, std::move(head.for_library), limits_.write_seconds);
        bool connection_closed = false;
        std::string target = head.target;
        bool answered =
            process_request(stream, last, connection_closed, [&](httplib::Request& req) {
                if (!target.empty()) {
                    req.target = target;
                }
            });
        if (!answered || connection_closed || last) {
            close_after_answer(sock, head.announces_body ? limits_.linger_seconds : 0.1);
            return;
        }
    }
    close_after_answer(sock, 0.1);
}

} // namespace probe
