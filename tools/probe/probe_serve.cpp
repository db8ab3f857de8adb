/*
 * Serves measurements over HTTP. Each /probe request is parsed, its names are resolved, and the
 * time its measurement should take is weighed against the scrape timeout before it waits at the
 * gate for its turn. One exporter object on the stack of serve() is shared by the handlers running
 * on the server's threads: a mutex guards its counters, and the gate itself tells who waits and
 * runs. serve() binds first, listens on a second thread, and on a stop closes the gate before the
 * server, so that waiting handlers return and the listener can be joined.
 */
#include "probe_serve.h"

#include "probe_console.h"
#include "probe_exit.h"
#include "probe_gate.h"
#include "probe_measure.h"
#include "probe_metrics.h"
#include "probe_request.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a shared library built without ThreadSanitizer, so
// the sanitizer cannot see its locks and reports its own request handling as
// races. Only accesses from instrumented code are checked in this program.
extern "C" const char* __tsan_default_options();
// The sanitizer's runtime finds this function by its name, so the name and the C linkage must stay
// as they are.
extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
#endif

namespace probe {

namespace {

// Waiters each hold a server thread; a few more answer /metrics meanwhile.
constexpr int server_threads = max_waiting_requests + 4;

// State shared by the handlers. The waiting and running fields of `counters` are not kept up to
// date here; answer_metrics fills them into its own copy from the gate.
struct exporter {
    int rounds_by_default = default_rounds;
    run_gate gate{max_waiting_requests};
    std::mutex counters_mutex;
    exporter_counters counters;

    // Takes a pointer to member, so that one locked increment serves each kind of refusal. Must
    // not be called with counters_mutex held: the mutex is not recursive.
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

void answer_probe(exporter& state, const httplib::Request& req, httplib::Response& res) {
    std::vector<std::pair<std::string, std::string>> params(req.params.begin(), req.params.end());
    probe_request request;
    std::string error;
    // A request that cannot be read is answered before any name is resolved or the gate is
    // entered, so it costs no other request its turn.
    if (!parse_probe_request(params, req.get_header_value(scrape_timeout_header),
                             state.rounds_by_default, &request, &error)) {
        state.count(&exporter_counters::refused_bad_request);
        refuse(res, 400, error);
        return;
    }

    // Taken before the names are resolved, so slow look-ups use up the wait: 2 s spent there leave
    // 58 s of the default 60.
    auto arrival = std::chrono::steady_clock::now();
    // Names are resolved once: the runs are the ones the wait was judged by.
    measurement_plan plan = plan_measurement(request.targets);
    double wait_s = default_wait_seconds;
    // Zero means that no scrape timeout was given; the default wait then holds and the expected
    // duration is not judged.
    if (request.scrape_timeout_s > 0) {
        double budget = request.scrape_timeout_s - scrape_timeout_margin_seconds;
        double expected = expected_measurement_seconds(plan, request.rounds);
        if (expected > budget) {
            state.count(&exporter_counters::refused_timeout);
            refuse(res, 503,
                   "the measurement takes about " + seconds_text(expected) +
                       " s, more than the scrape timeout leaves (" + seconds_text(budget) +
                       " s); raise scrape_timeout or lower rounds");
            return;
        }
        // With a scrape timeout of 10 s the budget is 9.5 s; a measurement expected to take 3 s
        // may then start up to 6.5 s after arrival.
        wait_s = std::min(budget - expected, max_wait_seconds);
    }
    auto deadline = arrival + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(wait_s));
    // Only `granted` goes on to the code below. The other cases return without calling leave(),
    // since they were given no turn.
    switch (state.gate.enter(deadline)) {
    case admission::granted:
        break;
    case admission::queue_full:
        state.count(&exporter_counters::refused_queue_full);
        refuse(res, 503,
               "busy: " + std::to_string(max_waiting_requests) + " requests already waiting");
        return;
    case admission::timed_out:
        state.count(&exporter_counters::refused_timeout);
        refuse(res, 503,
               "busy: the turn of this request would come too late (waited " +
                   seconds_text(wait_s) + " s)");
        return;
    case admission::closed:
        refuse(res, 503, "shutting down");
        return;
    }

    // Declared only after the turn was granted, and run on every way out of the function, also
    // when measuring throws; without it the gate would stay taken.
    struct leave_on_exit {
        run_gate& gate;
        ~leave_on_exit() {
            gate.leave();
        }
    } leave{state.gate};
    measurement result = measure(plan, request.rounds);
    {
        // Both counters change under one lock, so /metrics cannot show a failed run that is
        // missing from the runs.
        std::lock_guard<std::mutex> lock(state.counters_mutex);
        ++state.counters.runs;
        state.counters.failed_runs += result.status != PROBE_OK ? 1 : 0;
    }
    res.set_content(probe_metrics_text(result, request.labels), exposition_content_type);
}

void answer_metrics(exporter& state, httplib::Response& res) {
    exporter_counters counters;
    {
        // Copied under the lock and formatted outside it, so writing the text holds up no other
        // handler.
        std::lock_guard<std::mutex> lock(state.counters_mutex);
        counters = state.counters;
    }
    counters.waiting = state.gate.waiting();
    counters.running = state.gate.running();
    res.set_content(exporter_metrics_text(counters, SORVANE_PROBE_VERSION),
                    exposition_content_type);
}

const char* landing_text =
    "sorvane-probe exporter\n\n"
    "GET /probe?target=HOST:PORT[&target=HOST:PORT...][&rounds=N]  one measurement\n"
    "GET /metrics                                                  the exporter's counters\n";

} // namespace

int serve(const options& opts) {
    catch_stop_signals();
    // Declared before the server, hence destroyed after it: the handlers below keep references to
    // it.
    exporter state;
    state.rounds_by_default = opts.rounds;

    httplib::Server server;
    // Called by the library when it starts to listen; the library owns the pool returned.
    server.new_task_queue = [] { return new httplib::ThreadPool(server_threads); };
    server.set_read_timeout(5);
    server.set_write_timeout(5);
    server.Get("/probe", [&state](const httplib::Request& req, httplib::Response& res) {
        answer_probe(state, req, res);
    });
    server.Get("/metrics", [&state](const httplib::Request&, httplib::Response& res) {
        answer_metrics(state, res);
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(landing_text, "text/plain; charset=utf-8");
    });
    // Every refusal says why in one line, also those the server makes itself
    // (a path it does not serve, a request it cannot read).
    auto get_only = [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", "GET, HEAD");
        refuse(res, 405, "only GET is served here");
    };
    for (const char* path : {"/probe", "/metrics", "/"}) {
        server.Post(path, get_only);
        server.Put(path, get_only);
        server.Patch(path, get_only);
        server.Delete(path, get_only);
        server.Options(path, get_only);
    }
    // The library also comes here for refusals made by the handlers above; those have a body
    // already and keep their own reason.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) {
            return;
        }
        refuse(res, res.status,
               res.status == 404 ? "not found: the exporter serves GET /probe and GET /metrics"
                                 : "the request could not be read");
    });

    int port = opts.serve_port;
    // Port 0 takes any free port and `port` becomes the one chosen, which the listening line then
    // prints. A failed bind may leave a negative number there, so the error message prints the
    // option instead.
    bool bound = port == 0 ? (port = server.bind_to_any_port(opts.serve_host)) > 0
                           : server.bind_to_port(opts.serve_host, port);
    if (!bound) {
        std::fprintf(stderr, "sorvane-probe: cannot listen on %s:%d\n", opts.serve_host.c_str(),
                     opts.serve_port);
        return EXIT_RUN_FAILED;
    }
    std::fprintf(stderr, "sorvane-probe: listening on http://%s:%d\n", opts.serve_host.c_str(),
                 port);
    std::fflush(stderr);

    // Listening blocks until the server is stopped, so it has its own thread while this one waits
    // for the signal.
    std::thread listener([&server] { server.listen_after_bind(); });
    wait_for_stop();
    // Waiters are turned away; a measurement under way finishes and is
    // answered before the server's threads are joined.
    state.gate.close();
    server.stop();
    listener.join();
    std::fputs("sorvane-probe: stopped\n", stderr);
    return 0;
}

} // namespace probe
