// Length of whole sorvane() calls against the length the pacing implies.
//
//   bench_runtime [--repeat N] [--port P] SHAPE...   SHAPE is TARGETSxROUNDS, e.g. 4x10
//
// The targets are 127.0.0.2, 127.0.0.3, ... Each gets an echo of its own in
// this process, or, with --port, they are all sent to port P, where an echo
// outside this process answers on every address (bench_echo_server 0.0.0.0).
// Under Wine an echo inside the process answers from 127.0.0.1, so its
// replies are not credited: use --port there to count them. One line
// per shape: nominal seconds, the median, lowest and highest measured
// seconds, and median / nominal.
#include "bench_echo.h"
#include "bench_support.h"

#include <cstdlib>

int main(int argc, char** argv) {
    int repeat = 3;
    uint16_t external_port = 0;
    std::vector<std::pair<int32_t, int32_t>> shapes;
    for (int i = 1; i < argc; ++i) {
        int32_t targets = 0;
        int32_t rounds = 0;
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            external_port = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (parse_shape(argv[i], &targets, &rounds)) {
            shapes.emplace_back(targets, rounds);
        } else {
            std::fprintf(stderr,
                         "usage: bench_runtime [--repeat N] [--port P] TARGETSxROUNDS...\n");
            return 2;
        }
    }
    if (shapes.empty() || repeat < 1) {
        std::fprintf(stderr, "usage: bench_runtime [--repeat N] [--port P] TARGETSxROUNDS...\n");
        return 2;
    }

    std::printf("%-8s %7s %10s %10s %10s %10s %8s\n", "shape", "replies", "nominal_s", "median_s",
                "min_s", "max_s", "ratio");
    int failures = 0;
    for (const auto& shape : shapes) {
        std::vector<std::string> hosts;
        for (int32_t i = 0; i < shape.first; ++i) {
            hosts.push_back(loopback_address(static_cast<uint32_t>(i)));
        }
        bench_echo echo;
        uint16_t port = external_port;
        if (port == 0) {
            port = echo.listen_on(hosts);
            if (port == 0) {
                std::fprintf(stderr, "cannot bind the echo sockets\n");
                return 1;
            }
            echo.start();
        }
        std::vector<double> seconds;
        int64_t replies = 0;
        for (int run = 0; run < repeat; ++run) {
            probe_target* targets = make_targets(hosts, port);
            double start = wall_seconds();
            probe_result* result = sorvane(targets, shape.second, nullptr, nullptr);
            double stop = wall_seconds();
            seconds.push_back(stop - start);
            if (result == nullptr || result->status != PROBE_OK) {
                ++failures;
            } else {
                for (target_result* node = result->results; node; node = node->next) {
                    replies += node->replies;
                }
            }
            sorvanefree(result);
        }
        double nominal = nominal_seconds(shape.first, shape.second);
        char name[32];
        std::snprintf(name, sizeof(name), "%dx%d", shape.first, shape.second);
        std::printf("%-8s %7.1f %10.4f %10.4f %10.4f %10.4f %8.4f\n", name,
                    static_cast<double>(replies) / repeat, nominal, median(seconds),
                    minimum(seconds), maximum(seconds), median(seconds) / nominal);
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
