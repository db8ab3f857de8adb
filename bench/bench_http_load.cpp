// Many concurrent keep-alive HTTP/1.1 clients on loopback, each scraping its
// own path back to back, fast enough that the server and not the client is
// what the figures measure.
//
//   bench_http_load --connect ADDR:PORT --paths FILE --clients N --seconds S
//                   [--timeout T] [--success-metric NAME] [--sources K]
//
// Client i asks for line i (mod the count) of FILE, over one connection it
// keeps open while the server does, with `X-Prometheus-Scrape-Timeout-Seconds:
// T` as Prometheus sends it. An answer counts as a success only when it is
// 200 and every series of NAME (default sorvane_probe_success) in the body is
// 1, with one series per `target=` of the path (at least one): a target that
// never answered fails its scrape. A request with no whole answer within T
// seconds (default 10) counts as unanswered and its connection is dropped.
// With --sources K, client i connects from loopback address 127.1.0.1 +
// (i mod K), so that the clients are K client addresses to the server.
// Prints one JSON line: requests a second, the counts by outcome and HTTP
// status, the latency percentiles of the successful requests, and, when
// their answers give `sorvane_run_duration_seconds`, the percentiles of that
// run length and of each scrape's latency over the length of its own run.
#include "bench_http_client.h"
#include "bench_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

struct settings {
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    std::string paths_file;
    int clients = 10;
    double seconds = 10;
    double timeout = 10;
    std::string success_metric = "sorvane_probe_success";
    int sources = 0; // 0: the system's choice of local address
};

// What one client saw.
struct tally {
    long requests = 0;
    long successes = 0;
    long incomplete = 0; // 200, but a series missing or not 1
    long unanswered = 0; // no whole answer in time, or the connection failed
    long connections = 0;
    std::map<int, long> statuses;
    std::vector<double> success_seconds;
    std::vector<double> run_seconds;     // the run length each successful answer gives
    std::vector<double> latency_by_runs; // its latency over that run length
};

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The value of a sample line, after its labels (whose quoted values may hold
// spaces and braces), or nullptr when the line is not a sample of `name`.
const char* sample_value(const std::string& line, const std::string& name) {
    if (line.compare(0, name.size(), name) != 0 || line.size() == name.size()) {
        return nullptr;
    }
    size_t at = name.size();
    if (line[at] == '{') {
        bool quoted = false;
        for (++at; at < line.size(); ++at) {
            if (quoted && line[at] == '\\') {
                ++at;
            } else if (line[at] == '"') {
                quoted = !quoted;
            } else if (!quoted && line[at] == '}') {
                break;
            }
        }
        ++at;
    }
    if (at >= line.size() || line[at] != ' ') {
        return nullptr;
    }
    return line.c_str() + at + 1;
}

// Every series of `metric` is 1, and there are `expected` of them.
bool all_succeeded(const std::string& body, const std::string& metric, int expected) {
    int found = 0;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) {
            end = body.size();
        }
        std::string line = body.substr(start, end - start);
        start = end + 1;
        const char* value = sample_value(line, metric);
        if (value == nullptr) {
            continue;
        }
        char* after = nullptr;
        double number = std::strtod(value, &after);
        if (after == value || number != 1.0) {
            return false;
        }
        ++found;
    }
    return found == expected;
}

// The value of the unlabelled sample `name` in an exposition, or 0.
double sample_of(const std::string& body, const std::string& name) {
    size_t at = body.find("\n" + name + " ");
    return at == std::string::npos ? 0.0 : std::atof(body.c_str() + at + name.size() + 2);
}

std::string source_of(const settings& s, size_t client) {
    if (s.sources <= 0) {
        return "";
    }
    size_t k = 1 + client % static_cast<size_t>(s.sources);
    return "127.1." + std::to_string(k >> 8) + "." + std::to_string(k & 0xFF);
}

void run_client(const settings& s, const std::string& path, const std::string& source, double end,
                tally* out) {
    int expected = std::max(1, count_of(path, "target="));
    char timeout_header[64];
    std::snprintf(timeout_header, sizeof timeout_header, "%g", s.timeout);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + s.address + ":" +
                          std::to_string(s.port) +
                          "\r\nX-Prometheus-Scrape-Timeout-Seconds: " + timeout_header +
                          "\r\nUser-Agent: bench_http_load\r\n\r\n";
    http_connection connection;
    while (wall_seconds() < end) {
        if (!connection.open()) {
            if (!connection.connect_to(s.address, s.port, source)) {
                ++out->unanswered;
                ++out->requests;
                connection.close();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            ++out->connections;
        }
        double started = wall_seconds();
        http_answer answer;
        bool whole = connection.exchange(request, started + s.timeout, &answer);
        double took = wall_seconds() - started;
        ++out->requests;
        if (!whole) {
            ++out->unanswered;
            connection.close();
            continue;
        }
        ++out->statuses[answer.status];
        if (answer.status == 200 && all_succeeded(answer.body, s.success_metric, expected)) {
            ++out->successes;
            out->success_seconds.push_back(took);
            double run = sample_of(answer.body, "sorvane_run_duration_seconds");
            if (run > 0) {
                out->run_seconds.push_back(run);
                out->latency_by_runs.push_back(took / run);
            }
        } else if (answer.status == 200) {
            ++out->incomplete;
        }
        if (answer.closes) {
            connection.close();
        }
    }
}

double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0.0;
    }
    auto index =
        static_cast<size_t>(std::lround(fraction * static_cast<double>(sorted.size() - 1)));
    return sorted[index];
}

bool parse(int argc, char** argv, settings* s) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--connect") {
            std::string text = value;
            size_t colon = text.rfind(':');
            if (colon == std::string::npos) {
                return false;
            }
            s->address = text.substr(0, colon);
            s->port = static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
        } else if (name == "--paths") {
            s->paths_file = value;
        } else if (name == "--clients") {
            s->clients = std::atoi(value);
        } else if (name == "--seconds") {
            s->seconds = std::atof(value);
        } else if (name == "--timeout") {
            s->timeout = std::atof(value);
        } else if (name == "--success-metric") {
            s->success_metric = value;
        } else if (name == "--sources") {
            s->sources = std::atoi(value);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && s->port != 0 && !s->paths_file.empty() && s->clients > 0 &&
           s->seconds > 0 && s->timeout > 0;
}

std::vector<std::string> read_paths(const std::string& file) {
    std::vector<std::string> paths;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            paths.push_back(line);
        }
    }
    return paths;
}

} // namespace

int main(int argc, char** argv) {
    settings s;
    if (!parse(argc, argv, &s)) {
        std::fprintf(stderr, "usage: bench_http_load --connect ADDR:PORT --paths FILE "
                             "--clients N --seconds S [--timeout T] [--success-metric NAME] "
                             "[--sources K]\n");
        return 2;
    }
    std::vector<std::string> paths = read_paths(s.paths_file);
    if (paths.empty()) {
        std::fprintf(stderr, "bench_http_load: no path in %s\n", s.paths_file.c_str());
        return 2;
    }
    std::vector<tally> tallies(static_cast<size_t>(s.clients));
    std::vector<std::thread> threads;
    double started = wall_seconds();
    double end = started + s.seconds;
    for (size_t i = 0; i < tallies.size(); ++i) {
        threads.emplace_back(run_client, std::cref(s), std::cref(paths[i % paths.size()]),
                             source_of(s, i), end, &tallies[i]);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    double elapsed = wall_seconds() - started;

    tally all;
    for (const tally& t : tallies) {
        all.requests += t.requests;
        all.successes += t.successes;
        all.incomplete += t.incomplete;
        all.unanswered += t.unanswered;
        all.connections += t.connections;
        for (const auto& [status, count] : t.statuses) {
            all.statuses[status] += count;
        }
        all.success_seconds.insert(all.success_seconds.end(), t.success_seconds.begin(),
                                   t.success_seconds.end());
        all.run_seconds.insert(all.run_seconds.end(), t.run_seconds.begin(), t.run_seconds.end());
        all.latency_by_runs.insert(all.latency_by_runs.end(), t.latency_by_runs.begin(),
                                   t.latency_by_runs.end());
    }
    std::sort(all.success_seconds.begin(), all.success_seconds.end());
    std::sort(all.run_seconds.begin(), all.run_seconds.end());
    std::sort(all.latency_by_runs.begin(), all.latency_by_runs.end());
    std::string statuses;
    for (const auto& [status, count] : all.statuses) {
        statuses += (statuses.empty() ? "" : ", ") + std::string("\"") + std::to_string(status) +
                    "\": " + std::to_string(count);
    }
    const std::vector<double>& lat = all.success_seconds;
    std::printf("{\"clients\": %d, \"seconds\": %.3f, \"requests\": %ld, \"successes\": %ld, "
                "\"incomplete\": %ld, \"unanswered\": %ld, \"connections\": %ld, "
                "\"statuses\": {%s}, \"requests_per_second\": %.1f, "
                "\"successes_per_second\": %.1f, \"p50_s\": %.4f, \"p90_s\": %.4f, "
                "\"p99_s\": %.4f, \"max_s\": %.4f, \"run_p50_s\": %.4f, \"run_p90_s\": %.4f, "
                "\"runs_p50\": %.3f, \"runs_p90\": %.3f}\n",
                s.clients, elapsed, all.requests, all.successes, all.incomplete, all.unanswered,
                all.connections, statuses.c_str(), static_cast<double>(all.requests) / elapsed,
                static_cast<double>(all.successes) / elapsed, percentile(lat, 0.50),
                percentile(lat, 0.90), percentile(lat, 0.99), maximum(lat),
                percentile(all.run_seconds, 0.50), percentile(all.run_seconds, 0.90),
                percentile(all.latency_by_runs, 0.50), percentile(all.latency_by_runs, 0.90));
    return 0;
}
