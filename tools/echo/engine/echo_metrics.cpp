#include "engine/echo_metrics.h"

namespace echo {

namespace {

std::string metric_name(const char* counter) {
    std::string name = std::string("sorvane_echo_") + counter + "_total";
    for (char& c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
}

std::string plain_answer(const char* status, const std::string& extra, const std::string& text) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           extra + "Content-Length: " + std::to_string(text.size()) +
           "\r\nConnection: close\r\n\r\n" + text;
}

} // namespace

std::string metrics_text(const std::vector<endpoint>& listeners,
                         const std::vector<counters>& per_listener) {
    std::vector<std::string> labels;
    counters total;
    for (size_t i = 0; i < listeners.size() && i < per_listener.size(); ++i) {
        labels.push_back("listener=\"" + format_endpoint(listeners[i]) + "\"");
        add(&total, per_listener[i]);
    }
    labels.push_back("listener=\"total\"");
    std::vector<counters> rows(per_listener.begin(),
                               per_listener.begin() + static_cast<long>(labels.size() - 1));
    rows.push_back(total);

    size_t count = 0;
    const counter_field* fields = counter_fields(&count);
    std::string text;
    for (size_t f = 0; f < count; ++f) {
        const std::string name = metric_name(fields[f].name);
        text += "# HELP " + name + " sorvane-echo's " + fields[f].name + " counter.\n";
        text += "# TYPE " + name + " counter\n";
        for (size_t r = 0; r < rows.size(); ++r) {
            text +=
                name + "{" + labels[r] + "} " + std::to_string(rows[r].*fields[f].member) + "\n";
        }
    }
    text += "# HELP sorvane_echo_dropped_total Datagrams not echoed, by reason.\n";
    text += "# TYPE sorvane_echo_dropped_total counter\n";
    for (size_t reason = 0; reason < drop_reason_count; ++reason) {
        const char* name = drop_reason_name(static_cast<drop_reason>(reason));
        for (size_t r = 0; r < rows.size(); ++r) {
            text += "sorvane_echo_dropped_total{" + labels[r] + ",reason=\"" + name + "\"} " +
                    std::to_string(rows[r].dropped[reason]) + "\n";
        }
    }
    return text;
}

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
