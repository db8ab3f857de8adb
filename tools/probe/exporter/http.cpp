#include "exporter/http.h"

#include "exporter/http_head.h"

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

enum class head_outcome { complete, gone, line_too_long, headers_too_large, too_slow, malformed };

// Reads until the end of a request head ("\r\n\r\n") into `buffer`, which may
// already hold the start of it; the head is cut off the front of the buffer.
head_outcome read_head(int fd, std::string* buffer, const http_limits& limits,
                       const std::atomic<bool>& stopping, request_head* out,
                       head_framing* framing) {
    // A kept-alive connection may idle until the first byte of the next request.
    if (buffer->empty()) {
        if (!wait_for(fd, POLLIN, after(limits.idle_seconds), &stopping)) {
            return head_outcome::gone;
        }
    }
    auto limit = after(limits.head_seconds);
    size_t searched = 0;
    size_t checked = 0;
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
            *framing = frame_head(buffer->substr(0, end + 4), out);
            buffer->erase(0, end + 4);
            return *framing == head_framing::malformed ? head_outcome::malformed
                                                       : head_outcome::complete;
        }
        // A line break the library would take and this reader would not is
        // refused at once, before anything after it is read.
        if (has_bare_line_break(*buffer, checked)) {
            out->reason = "a line of the request head ends without CR LF";
            return head_outcome::malformed;
        }
        checked = buffer->empty() ? 0 : buffer->size() - 1;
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
    while (drained < size_t{16} * 1024 * 1024 && wait_for(fd, POLLIN, limit, nullptr)) {
        ssize_t got = recv(fd, sink, sizeof sink, 0);
        if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR))) {
            break;
        }
        drained += got > 0 ? static_cast<size_t>(got) : 0;
    }
    close(fd);
}

// Closes a connection refused at once: what the client already sent is read
// first, without waiting, so that the close does not reset the connection
// before the answer is read.
void close_unread(int fd) {
    char sink[4096];
    for (int i = 0; i < 4 && recv(fd, sink, sizeof sink, 0) > 0; ++i) {
    }
    close(fd);
}

// Each accepted connection is handed to process_and_close_socket on the
// accepting thread itself, which admits it or refuses it there, so that a
// refused connection costs no thread.
class on_accepting_thread : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override {
        fn();
    }
    void shutdown() override {}
};

// The connection whose request is being handled on this thread.
thread_local int serving_fd = -1;
thread_local bool serving_announced_body = false;

} // namespace

int connection_limit(int wanted, long descriptor_limit) {
    if (descriptor_limit < 0) {
        return wanted;
    }
    long room = descriptor_limit - descriptor_reserve;
    return static_cast<int>(std::max(1L, std::min(static_cast<long>(wanted), room)));
}

int fair_share(int limit) {
    return std::max(1, limit / 8);
}

int share_reserve(int limit) {
    return limit / 4;
}

bool admissible(int open, int from_source, int limit) {
    if (from_source < fair_share(limit)) {
        return open < limit;
    }
    return open < limit - share_reserve(limit);
}

std::function<bool()> client_gone_check() {
    int fd = serving_fd;
    return [fd] {
        pollfd entry{fd, POLLRDHUP, 0};
        return fd >= 0 && poll(&entry, 1, 0) > 0 &&
               (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
}

bool request_announces_body() {
    return serving_announced_body;
}

bounded_server::bounded_server(const http_limits& limits) : limits_(limits) {
    new_task_queue = [] { return new on_accepting_thread; };
    // The library's own options add SO_REUSEPORT, which lets a second
    // process listen on the same port and take half the connections.
    set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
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

std::array<uint64_t, connection_refusals> bounded_server::refused_connections() const {
    std::array<uint64_t, connection_refusals> counts{};
    for (size_t i = 0; i < counts.size(); ++i) {
        counts[i] = refused_[i];
    }
    return counts;
}

void bounded_server::count(connection_refusal reason) {
    ++refused_[static_cast<size_t>(reason)];
}

// Decided on the accepting thread, in the order connections came.
const char* bounded_server::admit(const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ >= limits_.max_connections) {
        count(connection_refusal::connections);
        return "503 Service Unavailable";
    }
    auto found = open_by_source_.find(source);
    int from_source = found == open_by_source_.end() ? 0 : found->second;
    if (!admissible(open_, from_source, limits_.max_connections)) {
        count(connection_refusal::source_connections);
        return "429 Too Many Requests";
    }
    ++open_by_source_[source];
    ++open_;
    return nullptr;
}

void bounded_server::leave(const std::string& source) {
    // Notified under the lock: once the stop's wait sees the last connection
    // gone, the server may be destroyed, and this thread touches it no more.
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    auto found = open_by_source_.find(source);
    if (found != open_by_source_.end() && --found->second == 0) {
        open_by_source_.erase(found);
    }
    connections_changed_.notify_all();
}

bool bounded_server::process_and_close_socket(socket_t sock) {
    int flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    int port = 0;
    std::string source = address_of(sock, true, &port);
    const char* refusal = admit(source);
    if (refusal != nullptr) {
        answer_directly(sock, refusal,
                        refusal[0] == '5' ? "busy: too many open connections"
                                          : "busy: too many open connections from this address",
                        0);
        close_unread(sock);
        return true;
    }
    try {
        std::thread([this, sock, source] {
            serve_connection(sock);
            leave(source);
        }).detach();
    } catch (const std::system_error&) {
        count(connection_refusal::connections);
        answer_directly(sock, "503 Service Unavailable", "busy: no thread for the connection", 0);
        close_unread(sock);
        leave(source);
    }
    return true;
}

void bounded_server::serve_connection(socket_t sock) {
    std::string buffer;
    for (int served = 0; served < limits_.max_requests_per_connection && !stopping_; ++served) {
        request_head head;
        head_framing framing = head_framing::complete;
        head_outcome outcome = read_head(sock, &buffer, limits_, stopping_, &head, &framing);
        const char* status = nullptr;
        std::string reason;
        switch (outcome) {
        case head_outcome::complete:
            break;
        case head_outcome::gone:
            close(sock);
            return;
        case head_outcome::line_too_long:
            count(connection_refusal::long_request_line);
            status = "414 URI Too Long";
            reason = "the request line is too long";
            break;
        case head_outcome::headers_too_large:
            count(connection_refusal::large_header);
            status = "431 Request Header Fields Too Large";
            reason = "the request has too many or too long header lines";
            break;
        case head_outcome::too_slow:
            count(connection_refusal::slow_head);
            status = "408 Request Timeout";
            reason = "the request head came too slowly";
            break;
        case head_outcome::malformed:
            count(connection_refusal::malformed_head);
            status = "400 Bad Request";
            reason = "the request head is malformed: " + head.reason;
            break;
        }
        if (status != nullptr) {
            // What follows a refused head is never read as a request.
            answer_directly(sock, status, reason.c_str(), limits_.write_seconds);
            close_after_answer(sock, limits_.linger_seconds);
            return;
        }
        bool body = framing == head_framing::announces_body;
        bool last = body || stopping_ || served + 1 == limits_.max_requests_per_connection;
        head_stream stream(sock, std::move(head.for_library), limits_.write_seconds);
        bool connection_closed = false;
        std::string target = head.target;
        serving_fd = sock;
        serving_announced_body = body;
        bool answered =
            process_request(stream, last, connection_closed, [&](httplib::Request& req) {
                if (!target.empty()) {
                    req.target = target;
                }
            });
        serving_fd = -1;
        serving_announced_body = false;
        if (!answered || connection_closed || last) {
            close_after_answer(sock, body ? limits_.linger_seconds : 0.1);
            return;
        }
    }
    close_after_answer(sock, 0.1);
}

} // namespace probe
