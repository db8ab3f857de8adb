#include "exporter/serve.h"

#include "domain/address_block.h"
#include "domain/exit_status.h"
#include "domain/ipv6_text.h"
#include "exporter/endpoint.h"
#include "exporter/http.h"
#include "exporter/http_head.h"
#include "exporter/look_ups.h"
#include "exporter/metrics.h"
#include "exporter/request.h"
#include "exporter/run_queue.h"
#include "exporter/shared_answer.h"
#include "exporter/worker.h"
#include "exporter/workers.h"
#include "measurement/measure.h"
#include "measurement/resolve.h"
#include "platform/console.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a shared library built without ThreadSanitizer, so
// the sanitizer cannot see its locks and reports its own request handling as
// races. Only accesses from instrumented code are checked in this program.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
#endif

namespace probe {

namespace {

struct exporter {
    int rounds_by_default = default_rounds;
    timestamp_source timestamps = timestamp_source::user; // asked for in every run
    double max_run_seconds = 50;
    std::vector<address_block> allowed;
    std::vector<double> rtt_buckets;
    run_queue queue{50};
    look_up_pool look_ups{max_look_ups, resolve_hosts};
    std::mutex admitted_mutex;
    int admitted = 0;
    std::map<std::string, int> admitted_by_source;
    std::mutex counters_mutex;
    exporter_counters counters;
    // Runs are made on the runner thread itself, not in worker processes.
    std::atomic<bool> runs_in_process{false};

    explicit exporter(const options& opts)
        : rounds_by_default(opts.rounds), timestamps(opts.timestamps),
          max_run_seconds(opts.max_run_seconds), allowed(opts.allowed_targets),
          rtt_buckets(opts.rtt_buckets), queue(opts.max_run_seconds) {}

    // Null when admitted, else the refusal's counter.
    uint64_t exporter_counters::*admit(const std::string& source) {
        std::lock_guard<std::mutex> lock(admitted_mutex);
        if (admitted >= max_waiting_requests) {
            return &exporter_counters::refused_queue_full;
        }
        auto found = admitted_by_source.find(source);
        int from_source = found == admitted_by_source.end() ? 0 : found->second;
        if (!admissible(admitted, from_source, max_waiting_requests)) {
            return &exporter_counters::refused_source_busy;
        }
        ++admitted_by_source[source];
        ++admitted;
        return nullptr;
    }

    void leave(const std::string& source) {
        std::lock_guard<std::mutex> lock(admitted_mutex);
        --admitted;
        if (--admitted_by_source[source] == 0) {
            admitted_by_source.erase(source);
        }
    }

    void count(uint64_t exporter_counters::*counter) {
        std::lock_guard<std::mutex> lock(counters_mutex);
        ++(counters.*counter);
    }
};

void refuse(httplib::Response& res, int status, const std::string& reason) {
    res.status = status;
    res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

steady_time after(steady_time start, double seconds) {
    return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
}

bool is_dotted(const std::string& host) {
    uint32_t address = parse_ipv4_text(host);
    return address != address_none && address_text(address) == host;
}

// The address of a dotted IPv4 or an IPv6 literal, which needs no look-up;
// false for a name.
bool literal_address(const std::string& host, host_address* out) {
    *out = host_address();
    if (is_dotted(host)) {
        out->address = parse_ipv4_text(host);
        return true;
    }
    out->has_ipv6 = parse_ipv6_text(host, &out->address6, &out->zone);
    return out->has_ipv6;
}

// The expected duration before any name is looked up: a name counts as an
// address of its own.
double estimated_seconds(const std::vector<listed_target>& targets, int rounds) {
    std::vector<endpoint> endpoints;
    std::set<endpoint> used;
    host_address literal;
    for (const listed_target& target : targets) {
        if (literal_address(target.host, &literal)) {
            used.insert(host_of(endpoint_of(literal, 0)));
        }
    }
    uint32_t stand_in = 1;
    std::set<endpoint> seen;
    for (const listed_target& target : targets) {
        endpoint key;
        if (literal_address(target.host, &literal)) {
            key = endpoint_of(literal, target.port);
        } else {
            while (used.count(endpoint_key(stand_in, 0)) != 0) {
                ++stand_in;
            }
            key = endpoint_key(stand_in++, target.port);
        }
        if (seen.insert(key).second) {
            endpoints.push_back(key);
        }
    }
    return expected_endpoints_seconds(endpoints, rounds);
}

// Address literals are read here; a request with a name takes a slot of the
// look-up pool.
look_up_outcome resolve_before(exporter& state, const probe_request& request, steady_time limit,
                               std::vector<host_address>* out) {
    std::vector<std::string> hosts;
    std::vector<host_address> literals(request.targets.size());
    bool names = false;
    for (size_t i = 0; i < request.targets.size(); ++i) {
        hosts.push_back(request.targets[i].host);
        names = !literal_address(hosts.back(), &literals[i]) || names;
    }
    if (!names) {
        *out = std::move(literals);
        return look_up_outcome::done;
    }
    return state.look_ups.resolve(hosts, look_up_family_of(request.family), limit,
                                  client_gone_check(), out);
}

std::string too_costly(double expected, double limit) {
    return "the measurement would take about " + seconds_text(expected) +
           " s, more than this exporter allows for one request (" + seconds_text(limit) +
           " s, --max-run-seconds); ask for fewer targets or rounds";
}

// The request's targets and parameters; false when it is refused (400).
bool read_request(exporter& state, const httplib::Request& req, httplib::Response& res,
                  probe_request* request) {
    size_t question = req.target.find('?');
    std::vector<std::pair<std::string, std::string>> params;
    std::string error;
    if (!parse_query(question == std::string::npos ? "" : req.target.substr(question + 1), &params,
                     &error) ||
        !parse_probe_request(params, req.get_header_value(scrape_timeout_header),
                             state.rounds_by_default, request, &error)) {
        state.count(&exporter_counters::refused_bad_request);
        refuse(res, 400, error);
        return false;
    }
    return true;
}

// When the request must be answered, from its estimated cost and the scrape
// timeout; false when it is refused as too costly or too slow for it.
bool set_answer_time(exporter& state, const probe_request& request, steady_time arrival,
                     httplib::Response& res, double* estimate, steady_time* answer_by) {
    *estimate = estimated_seconds(request.targets, request.rounds);
    if (*estimate > state.max_run_seconds) {
        state.count(&exporter_counters::refused_bad_request);
        refuse(res, 400, too_costly(*estimate, state.max_run_seconds));
        return false;
    }
    double budget = default_wait_seconds + *estimate;
    if (request.scrape_timeout_s > 0) {
        budget =
            std::min(request.scrape_timeout_s - scrape_timeout_margin_seconds, max_wait_seconds);
        if (*estimate > budget) {
            state.count(&exporter_counters::refused_timeout);
            refuse(res, 503,
                   "the measurement takes about " + seconds_text(*estimate) +
                       " s, more than the scrape timeout leaves (" + seconds_text(budget) +
                       " s); raise scrape_timeout or lower rounds");
            return false;
        }
    }
    *answer_by = after(arrival, budget);
    return true;
}

// False when too many requests wait already, in all or from this source.
bool admit_request(exporter& state, const std::string& source, httplib::Response& res) {
    uint64_t exporter_counters::*refusal = state.admit(source);
    if (refusal == nullptr) {
        return true;
    }
    state.count(refusal);
    if (refusal == &exporter_counters::refused_queue_full) {
        refuse(res, 503,
               "busy: " + std::to_string(max_waiting_requests) + " requests already waiting");
    } else {
        refuse(res, 429,
               "busy: this address has more than its share of requests waiting (" +
                   std::to_string(fair_share(max_waiting_requests)) + ", or more while " +
                   std::to_string(share_reserve(max_waiting_requests)) +
                   " stay free for other addresses)");
    }
    return false;
}

// The targets' addresses, looked up by `limit`; false when the request is
// refused or its client has gone.
bool look_up_targets(exporter& state, const probe_request& request, steady_time limit,
                     httplib::Response& res, std::vector<host_address>* addresses) {
    switch (resolve_before(state, request, limit, addresses)) {
    case look_up_outcome::done:
        return true;
    case look_up_outcome::busy:
        state.count(&exporter_counters::refused_look_ups_busy);
        refuse(res, 503,
               "busy: " + std::to_string(max_look_ups) + " name look-ups already under way");
        return false;
    case look_up_outcome::too_slow:
        state.count(&exporter_counters::refused_timeout);
        refuse(res, 503, "looking up the names took longer than the scrape timeout leaves");
        return false;
    case look_up_outcome::given_up:
        state.count(&exporter_counters::left_before_run);
        return false; // nobody to answer
    }
    return false;
}

// False when a target is not one host (400) or outside --allow-target (403).
bool targets_measurable(exporter& state, const measurement_plan& plan, httplib::Response& res) {
    for (const planned_target& target : plan.targets) {
        const host_address& resolved = target.resolved;
        if (resolved.address == address_none && !resolved.has_ipv6) {
            continue;
        }
        if (!target.not_one_host.empty()) {
            state.count(&exporter_counters::refused_bad_request);
            refuse(res, 400, "target " + in_quotes(target.listed.host) + " " + target.not_one_host);
            return false;
        }
        bool allowed = resolved.address != address_none
                           ? address_allowed(resolved.address, state.allowed)
                           : address_allowed(resolved.address6, state.allowed);
        if (!allowed) {
            state.count(&exporter_counters::refused_forbidden);
            refuse(res, 403,
                   "target " + in_quotes(target.listed.host) + " (" + host_address_text(resolved) +
                       ") is outside the addresses this exporter may measure (--allow-target)");
            return false;
        }
    }
    return true;
}

// The shared run that measures `wanted`, or a result without a run when it
// has no endpoint; false when the request is answered without one.
bool wait_for_result(exporter& state, const run_request& wanted, steady_time arrival,
                     httplib::Response& res, std::shared_ptr<const shared_result>* shared) {
    if (wanted.endpoints.empty()) {
        shared_result nothing_to_run;
        nothing_to_run.result.rounds = wanted.rounds;
        nothing_to_run.result.timestamps = state.timestamps;
        nothing_to_run.result.status = PROBE_ERR_NO_TARGETS;
        *shared = std::make_shared<shared_result>(nothing_to_run);
        return true;
    }
    switch (state.queue.wait_for_run(wanted, shared, client_gone_check())) {
    case admission::granted:
        return true;
    case admission::given_up:
        state.count(&exporter_counters::left_before_run);
        refuse(res, 503, "the client has gone");
        return false;
    case admission::timed_out:
        state.count(&exporter_counters::refused_timeout);
        refuse(res, 503,
               "busy: the turn of this request would come too late (waited " +
                   seconds_text(
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - arrival)
                           .count()) +
                   " s)");
        return false;
    case admission::closed:
        refuse(res, 503, "shutting down");
        return false;
    }
    return false;
}

void answer_probe(exporter& state, const httplib::Request& req, httplib::Response& res) {
    auto arrival = std::chrono::steady_clock::now();
    probe_request request;
    double estimate = 0;
    steady_time answer_by;
    if (!read_request(state, req, res, &request) ||
        !set_answer_time(state, request, arrival, res, &estimate, &answer_by)) {
        return;
    }

    // Admitted from here: names are looked up only now, within the
    // request's own time.
    const std::string& source = req.remote_addr;
    if (!admit_request(state, source, res)) {
        return;
    }
    struct leave_on_exit {
        exporter& state;
        const std::string& source;
        ~leave_on_exit() {
            state.leave(source);
        }
    } leave{state, source};

    std::vector<host_address> addresses;
    if (!look_up_targets(state, request, after(answer_by, -estimate), res, &addresses)) {
        return;
    }
    measurement_plan plan = plan_runs(request.targets, addresses);
    if (!targets_measurable(state, plan, res)) {
        return;
    }
    run_request wanted;
    wanted.rounds = request.rounds;
    wanted.endpoints = endpoints_to_measure(plan);
    wanted.answer_by = answer_by;
    wanted.source = source;
    double expected = expected_endpoints_seconds(wanted.endpoints, wanted.rounds);
    if (expected > state.max_run_seconds) {
        state.count(&exporter_counters::refused_bad_request);
        refuse(res, 400, too_costly(expected, state.max_run_seconds));
        return;
    }
    std::shared_ptr<const shared_result> shared;
    if (!wait_for_result(state, wanted, arrival, res, &shared)) {
        return;
    }
    if (!shared->failed.empty()) {
        refuse(res, 500, shared->failed);
        return;
    }
    res.set_content(probe_metrics_text(answer_from_shared_run(plan, *shared), request.labels,
                                       state.rtt_buckets),
                    exposition_content_type);
}

void count_run(exporter& state, const shared_run& run, const shared_result& shared) {
    std::lock_guard<std::mutex> lock(state.counters_mutex);
    ++state.counters.runs;
    state.counters.failed_runs +=
        shared.result.status != PROBE_OK || !shared.failed.empty() ? 1 : 0;
    state.counters.shared_requests += static_cast<uint64_t>(run.requests);
}

// Makes the shared runs in the exporter itself, one after the other, until
// the queue is closed.
void run_shared_runs(exporter& state) {
    shared_run run;
    while (state.queue.next_run(&run)) {
        auto shared = std::make_shared<shared_result>();
        shared->endpoints = run.endpoints;
        shared->result =
            measure(listed_endpoints(run.endpoints), run.rounds, nullptr, false, state.timestamps);
        count_run(state, run, *shared);
        state.queue.run_done(run.id, shared);
    }
}

// The runs, in worker processes when they can be started.
void make_runs(exporter& state, int workers) {
    auto ended = [&state](const shared_run& run, const shared_result& shared) {
        count_run(state, run, shared);
    };
    if (workers > 0 && run_in_workers(state.queue, workers, state.timestamps, ended)) {
        return;
    }
    if (workers > 0) {
        std::fputs("sorvane-probe: no worker process could be started; runs are made in the "
                   "exporter, one at a time\n",
                   stderr);
    }
    state.runs_in_process = true;
    run_shared_runs(state);
}

void answer_metrics(exporter& state, const bounded_server& server, httplib::Response& res) {
    exporter_counters counters;
    {
        std::lock_guard<std::mutex> lock(state.counters_mutex);
        counters = state.counters;
    }
    counters.waiting = state.queue.waiting();
    counters.running = state.queue.running();
    counters.connections_open = server.open_connections();
    std::array<uint64_t, connection_refusals> refused = server.refused_connections();
    std::copy(refused.begin(), refused.end(), counters.refused_connections);
    res.set_content(exporter_metrics_text(counters, SORVANE_PROBE_VERSION),
                    exposition_content_type);
}

const char* landing_text =
    "sorvane-probe exporter\n\n"
    "GET /probe?target=HOST:PORT[&target=HOST:PORT...][&rounds=N]  one measurement\n"
    "GET /metrics                                                  the exporter's counters\n";

bool served_path(const std::string& path) {
    return path == "/probe" || path == "/metrics" || path == "/";
}

// Before any handler, and before the library would read a body: what a web
// page could send, other methods and bodies are refused here.
httplib::Server::HandlerResponse screen(exporter& state, const httplib::Request& req,
                                        httplib::Response& res) {
    // Header names are matched in any case by the library; the value's
    // tokens are matched here in any case too.
    std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
    if (req.has_header("Origin") || same_token(fetch_site, "cross-site") ||
        same_token(fetch_site, "same-site")) {
        state.count(&exporter_counters::refused_forbidden);
        refuse(res, 403,
               "refused: a request from a web page (Origin or Sec-Fetch-Site header); the "
               "exporter answers Prometheus and other direct clients only");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
        if (!served_path(req.path)) {
            refuse(res, 404, "not found: the exporter serves GET /probe and GET /metrics");
        } else {
            res.set_header("Allow", "GET, HEAD");
            refuse(res, 405, "only GET is served here");
        }
        return httplib::Server::HandlerResponse::Handled;
    }
    if (request_announces_body()) {
        state.count(&exporter_counters::refused_body);
        refuse(res, 413, "a request body is refused; /probe takes its parameters in the query");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

} // namespace

int serve(const options& opts) {
    catch_stop_signals();
    exporter state(opts);

    http_limits limits;
    // Each worker process holds two pipes beside the reserve.
    long worker_pipes = 2L * opts.run_workers;
    raise_open_file_limit(limits.max_connections + descriptor_reserve + worker_pipes);
    long descriptors = open_file_limit();
    limits.max_connections =
        connection_limit(limits.max_connections, descriptors < 0 ? -1 : descriptors - worker_pipes);
    bounded_server server{limits};
    server.set_pre_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
        return screen(state, req, res);
    });
    server.Get("/probe", [&state](const httplib::Request& req, httplib::Response& res) {
        answer_probe(state, req, res);
    });
    server.Get("/metrics", [&state, &server](const httplib::Request&, httplib::Response& res) {
        answer_metrics(state, server, res);
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(landing_text, "text/plain; charset=utf-8");
    });
    // Every refusal says why in one line, also those the server makes itself
    // (a path it does not serve, a request it cannot read).
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) {
            return;
        }
        refuse(res, res.status,
               res.status == 404 ? "not found: the exporter serves GET /probe and GET /metrics"
                                 : "the request could not be read");
    });

    int port = opts.serve_port;
    errno = 0;
    bool bound = port == 0 ? (port = server.bind_to_any_port(opts.serve_host)) > 0
                           : server.bind_to_port(opts.serve_host, port);
    int reason = errno;
    if (!bound) {
        std::fprintf(stderr, "sorvane-probe: cannot listen on %s:%d: %s\n", opts.serve_host.c_str(),
                     opts.serve_port,
                     reason != 0 ? std::strerror(reason) : "the address cannot be used");
        return EXIT_RUN_FAILED;
    }
    server.lengthen_accept_queue();
    std::fprintf(stderr, "sorvane-probe: listening on http://%s:%d\n", opts.serve_host.c_str(),
                 port);
    std::fflush(stderr);

    int workers = opts.run_workers;
    std::thread runner([&state, workers] { make_runs(state, workers); });
    std::atomic<bool> listener_ended{false};
    std::thread listener([&server, &listener_ended] {
        server.listen_after_bind();
        listener_ended = true;
    });
    wait_for_stop();
    // Every request waiting or in a run under way is answered 503 at once;
    // idle connections end. Worker processes are ended by the runner; a run
    // the library is still making in this process cannot be cut short: the
    // process ends without it.
    state.queue.close();
    server.stop_connections();
    // The server ignores a stop that comes before its accept loop runs, and
    // would then serve on: a stop signalled right after the start waits for
    // the loop to run (or to have failed) before asking it to end.
    while (!server.is_running() && !listener_ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.stop();
    listener.join();
    bool drained = server.wait_for_connections(stop_grace_seconds);
    // The runner over worker processes ends them and returns within a tick;
    // a run made on the runner thread itself cannot be cut short.
    if (drained && (!state.runs_in_process || !state.queue.running())) {
        runner.join();
        std::fputs("sorvane-probe: stopped\n", stderr);
        return 0;
    }
    std::fputs(drained ? "sorvane-probe: stopped; the run under way was abandoned\n"
                       : "sorvane-probe: stopped; connections still open were dropped\n",
               stderr);
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace probe
