// The metrics endpoint's answer to one request head: text only, no socket,
// the same on every platform.
#include "net/echo_metrics_server.h"

namespace echo {

namespace {

std::string plain_answer(const char* status, const std::string& extra, const std::string& text) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           extra + "Content-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
}

} // namespace

std::string metrics_answer(const std::string& head, const std::function<std::string()>& body) {
    // Every line ends in CRLF; a bare LF is a head that other readers would
    // split differently.
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) {
            return plain_answer("400 Bad Request", "", "bad request: a line ends in a bare LF\n");
        }
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos || line.compare(second + 1, 5, "HTTP/") != 0) {
        return plain_answer("400 Bad Request", "", "bad request line\n");
    }
    const std::string method = line.substr(0, first);
    const std::string target = line.substr(first + 1, second - first - 1);
    if (method != "GET") {
        return plain_answer("405 Method Not Allowed", "Allow: GET\r\n", "only GET /metrics\n");
    }
    const std::string path = target.substr(0, target.find('?'));
    if (path != "/metrics") {
        return plain_answer("404 Not Found", "", "only GET /metrics\n");
    }
    const std::string text = body();
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

} // namespace echo
