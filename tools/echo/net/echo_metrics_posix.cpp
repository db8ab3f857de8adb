// The metrics endpoint's sockets: one thread polls the listening socket and
// every open connection, so a slow client costs a slot for a bounded time
// and never a thread.
#include "net/echo_metrics_server.h"

#include "net/echo_socket_address_posix.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace echo {

namespace {

using clock_type = std::chrono::steady_clock;

struct connection {
    int fd = -1;
    endpoint source; // the client's address (IPv6: its /64), port 0
    clock_type::time_point deadline;
    std::string head;
    std::string answer; // empty until the head is in
    size_t sent = 0;
    bool draining = false; // answered; what the client still sends is read and dropped
};

clock_type::time_point after(double seconds) {
    return clock_type::now() +
           std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

bool has_bare_lf(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            return true;
        }
    }
    return false;
}

// Once, without waiting: a refused client is owed no more than a try.
void answer_and_close(int fd, const char* status) {
    const std::string text =
        std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    // What the client sent already is read, so that the close does not reset
    // the connection under the answer.
    char buffer[2048];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    close(fd);
}

} // namespace

struct metrics_server::running {
    int listener = -1;
    std::function<std::string()> body;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::vector<connection> open;

    void accept_all() {
        for (;;) {
            net::socket_address peer{};
            socklen_t length = sizeof peer;
            int fd = accept(listener, &peer.generic, &length);
            if (fd < 0) {
                return; // none left, or out of descriptors: the next turn tries again
            }
            // One IPv6 client has a /64 to connect from.
            const endpoint source =
                address_key(net::from_sockaddr(peer).address, default_ipv6_prefix);
            size_t from_source = 0;
            for (const connection& c : open) {
                from_source += c.source == source ? 1 : 0;
            }
            if (open.size() >= metrics_max_connections || from_source >= metrics_max_per_source) {
                answer_and_close(fd, "503 Service Unavailable");
                continue;
            }
            set_nonblocking(fd);
            connection c;
            c.fd = fd;
            c.source = source;
            c.deadline = after(metrics_head_seconds);
            open.push_back(c);
        }
    }

    // False when the connection is done with.
    bool read_head(connection* c) {
        char buffer[2048];
        for (;;) {
            ssize_t got = recv(c->fd, buffer, sizeof buffer, 0);
            if (got == 0) {
                return false;
            }
            if (got < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            }
            c->head.append(buffer, static_cast<size_t>(got));
            const size_t end = c->head.find("\r\n\r\n");
            if (has_bare_lf(c->head)) {
                c->answer = metrics_answer(c->head, body); // refused now, not at the time limit
            } else if (end != std::string::npos && end + 4 <= metrics_max_head_bytes) {
                c->answer = metrics_answer(c->head.substr(0, end + 4), body);
            } else if (c->head.size() > metrics_max_head_bytes) {
                c->answer = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: "
                            "0\r\nConnection: close\r\n\r\n";
            } else {
                continue;
            }
            c->deadline = after(metrics_write_seconds);
            return true;
        }
    }

    // False when the connection is done with.
    bool write_answer(connection* c) {
        while (c->sent < c->answer.size()) {
            ssize_t put =
                send(c->fd, c->answer.data() + c->sent, c->answer.size() - c->sent, MSG_NOSIGNAL);
            if (put < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            }
            c->sent += static_cast<size_t>(put);
        }
        return false;
    }

    void serve() {
        while (!stopping.load()) {
            std::vector<pollfd> wanted;
            wanted.push_back({listener, POLLIN, 0});
            for (const connection& c : open) {
                wanted.push_back(
                    {c.fd, static_cast<short>(c.answer.empty() ? POLLIN : POLLOUT), 0});
            }
            if (poll(wanted.data(), wanted.size(), 100) < 0 && errno != EINTR) {
                break;
            }
            const auto now = clock_type::now();
            std::vector<connection> kept;
            for (size_t i = 0; i < open.size(); ++i) {
                connection& c = open[i];
                const short ready = wanted[i + 1].revents;
                bool going_on = now < c.deadline;
                if (going_on && ready != 0) {
                    going_on = c.answer.empty() ? read_head(&c) : write_answer(&c);
                    if (going_on && !c.answer.empty() && c.sent == 0) {
                        going_on = write_answer(&c);
                    }
                }
                if (going_on) {
                    kept.push_back(c);
                } else {
                    close(c.fd);
                }
            }
            open.swap(kept);
            if (wanted[0].revents & POLLIN) {
                accept_all();
            }
        }
        for (const connection& c : open) {
            close(c.fd);
        }
        open.clear();
    }
};

metrics_server::metrics_server() = default;

metrics_server::~metrics_server() {
    stop();
}

bool metrics_server::start(const endpoint& where, std::function<std::string()> body,
                           std::string* error) {
    const bool ipv6 = !is_ipv4(where.address);
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        *error = std::string("--metrics: no socket: ") + std::strerror(errno);
        return false;
    }
    if (ipv6 && !net::ipv6_only(fd)) {
        *error = "--metrics " + format_endpoint(where) + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    // A port still in TIME_WAIT from an earlier run may be bound again; one
    // another process listens on may not (no SO_REUSEPORT).
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    net::socket_address address;
    socklen_t length = net::to_sockaddr(where, &address);
    if (bind(fd, &address.generic, length) != 0 ||
        listen(fd, static_cast<int>(metrics_max_connections)) != 0) {
        *error = "--metrics " + format_endpoint(where) + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    length = sizeof address;
    getsockname(fd, &address.generic, &length);
    bound_ = net::from_sockaddr(address);
    set_nonblocking(fd);
    running_.reset(new running);
    running_->listener = fd;
    running_->body = std::move(body);
    running* r = running_.get();
    running_->thread = std::thread([r] { r->serve(); });
    return true;
}

void metrics_server::stop() {
    if (!running_) {
        return;
    }
    running_->stopping.store(true);
    running_->thread.join();
    close(running_->listener);
    running_.reset();
}

} // namespace echo
