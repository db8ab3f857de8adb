/*
 * Sends a ready-made HTTP request over one blocking IPv4 TCP socket and parses the answer. A
 * connection has to be opened before an exchange, which writes the request and then takes the
 * status line, headers and body in that order. Lines and counted bytes are both cut from the front
 * of buffer_, which fill() extends from the socket, so bytes received beyond one piece wait there
 * for the next. Deadlines are absolute wall_seconds() times and bound the waits for incoming data.
 */
#include "bench_http_client.h"

#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Rounds up so that a wait never ends before the deadline: 0.0004 s left gives 1 ms, not a zero
// timeout. Once the deadline has passed, the 0 still lets poll() report data that has already
// arrived.
int milliseconds_until(double deadline) {
    double left = deadline - wall_seconds();
    return left <= 0 ? 0 : static_cast<int>(left * 1000.0) + 1;
}

// "Name: value" -> value when the name matches, case-insensitively.
bool header_value(const std::string& line, const char* name, std::string* value) {
    size_t length = std::strlen(name);
    if (line.size() <= length || line[length] != ':' ||
        strncasecmp(line.c_str(), name, length) != 0) {
        return false;
    }
    // For "Content-Length: 42" the name is 14 long, the colon is at 14 and the search from 15
    // finds the value at 16.
    size_t start = line.find_first_not_of(' ', length + 1);
    *value = start == std::string::npos ? "" : line.substr(start);
    return true;
}

} // namespace

bool http_connection::connect_to(const std::string& address, uint16_t port,
                                 const std::string& source) {
    // Also drops bytes left from an earlier connection, which would otherwise be read as the start
    // of the next answer.
    close();
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        return false;
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source.empty()) {
        // The port stays 0, so only the local address is fixed and the system picks the port.
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            close();
            return false;
        }
    }
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close();
        return false;
    }
    return true;
}

void http_connection::close() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    buffer_.clear();
}

// Makes one wait and one read; timeout, error and the peer's close all give false.
bool http_connection::fill(double deadline) {
    pollfd p = {fd_, POLLIN, 0};
    int ready = poll(&p, 1, milliseconds_until(deadline));
    if (ready <= 0) {
        return false;
    }
    char chunk[16384];
    ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
}

// Searches the whole buffer after each read, so a CRLF split across two reads is found. On failure
// *line keeps its old value.
bool http_connection::read_line(double deadline, std::string* line) {
    size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) {
            return false;
        }
    }
    *line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return true;
}

bool http_connection::read_bytes(double deadline, size_t count, std::string* out) {
    while (buffer_.size() < count) {
        if (!fill(deadline)) {
            return false;
        }
    }
    out->append(buffer_, 0, count);
    buffer_.erase(0, count);
    return true;
}

bool http_connection::exchange(const std::string& request, double deadline, http_answer* answer) {
    for (size_t sent = 0; sent < request.size();) {
        ssize_t wrote = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) {
            return false;
        }
        sent += static_cast<size_t>(wrote);
    }
    std::string line;
    if (!read_line(deadline, &line) || line.compare(0, 5, "HTTP/") != 0 || line.size() < 12) {
        return false;
    }
    answer->closes = line.compare(0, 8, "HTTP/1.0") == 0;
    answer->status = std::atoi(line.c_str() + 9);
    long length = -1;
    bool chunked = false;
    std::string value;
    while (read_line(deadline, &line)) {
        if (line.empty()) {
            break;
        }
        if (header_value(line, "Content-Length", &value)) {
            length = std::atol(value.c_str());
        } else if (header_value(line, "Transfer-Encoding", &value)) {
            chunked = strcasecmp(value.c_str(), "chunked") == 0;
        } else if (header_value(line, "Connection", &value)) {
            answer->closes = strcasecmp(value.c_str(), "close") == 0;
        }
    }
    // A failed read leaves the last non-empty line here, so only a complete header block passes.
    if (!line.empty()) {
        return false;
    }
    if (chunked) {
        for (;;) {
            if (!read_line(deadline, &line)) {
                return false;
            }
            // The size is hexadecimal: "1a" means 26 bytes, followed by a CRLF that read_line()
            // consumes.
            size_t size = std::strtoul(line.c_str(), nullptr, 16);
            if (size == 0) {
                return read_line(deadline, &line); // the empty line after the last chunk
            }
            if (!read_bytes(deadline, size, &answer->body) || !read_line(deadline, &line)) {
                return false;
            }
        }
    }
    if (length < 0) {
        // Neither: the body runs to the end of the connection.
        answer->closes = true;
        while (fill(deadline)) {
        }
        // Includes any body bytes that arrived together with the headers.
        answer->body = buffer_;
        buffer_.clear();
        return true;
    }
    return read_bytes(deadline, static_cast<size_t>(length), &answer->body);
}
