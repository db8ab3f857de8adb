// Length of whole sorvane() calls against the length the pacing implies.
//
//   bench_runtime [--repeat N] [--port P] [--spacing] SHAPE...   SHAPE is TARGETSxROUNDS, e.g. 4x10
//
// The targets are 127.0.0.2, 127.0.0.3, ... Each gets an echo of its own in
// this process, or, with --port, they are all sent to port P, where an echo
// outside this process answers on every address (bench_echo_server 0.0.0.0).
// Under Wine an echo inside the process answers from 127.0.0.1, so its
// replies are not credited: use --port there to count them. One line
// per shape: nominal seconds, the median, lowest and highest measured
// seconds, and median / nominal. With --spacing the runs go through
// sorvane_outcomes(), whose probe records give every probe's send stamp, and
// the line adds the time between consecutive probes of one round to one
// target (nominal 1 ms): mean, lowest and highest, in milliseconds.
#include "bench_echo.h"
#include "bench_support.h"
#include "engine/probe_datagram.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Gaps between consecutive probes of one round to one target, in ms.
struct probe_spacing {
    std::vector<double> gaps_ms;
};

void SORVANE_CALL collect_spacing(void* context, const probe_target*, const probe_outcome* outcomes,
                                  uint32_t count) {
    auto* spacing = static_cast<probe_spacing*>(context);
    const probe_outcome* previous = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        if (previous != nullptr && outcomes[i].sequence == previous->sequence) {
            continue; // another copy of the same probe
        }
        if (previous != nullptr && outcomes[i].sequence % PROBES_PER_ROUND != 0) {
            spacing->gaps_ms.push_back(
                static_cast<uint32_t>(outcomes[i].sent_us - previous->sent_us) / 1000.0);
        }
        previous = &outcomes[i];
    }
}

} // namespace

int main(int argc, char** argv) {
    int repeat = 3;
    uint16_t external_port = 0;
    bool with_spacing = false;
    std::vector<std::pair<int32_t, int32_t>> shapes;
    for (int i = 1; i < argc; ++i) {
        int32_t targets = 0;
        int32_t rounds = 0;
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--spacing") == 0) {
            with_spacing = true;
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            external_port = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (parse_shape(argv[i], &targets, &rounds)) {
            shapes.emplace_back(targets, rounds);
        } else {
            std::fprintf(
                stderr,
                "usage: bench_runtime [--repeat N] [--port P] [--spacing] TARGETSxROUNDS...\n");
            return 2;
        }
    }
    if (shapes.empty() || repeat < 1) {
        std::fprintf(
            stderr, "usage: bench_runtime [--repeat N] [--port P] [--spacing] TARGETSxROUNDS...\n");
        return 2;
    }

    std::printf("%-8s %7s %10s %10s %10s %10s %8s", "shape", "replies", "nominal_s", "median_s",
                "min_s", "max_s", "ratio");
    std::printf(with_spacing ? " %11s %11s %11s\n" : "\n", "gap_mean_ms", "gap_min_ms",
                "gap_max_ms");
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
        probe_spacing spacing;
        for (int run = 0; run < repeat; ++run) {
            probe_target* targets = make_targets(hosts, port);
            double start = wall_seconds();
            probe_result* result = with_spacing
                                       ? sorvane_outcomes(targets, shape.second, nullptr, nullptr,
                                                          collect_spacing, &spacing)
                                       : sorvane(targets, shape.second, nullptr, nullptr);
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
        std::printf("%-8s %7.1f %10.4f %10.4f %10.4f %10.4f %8.4f", name,
                    static_cast<double>(replies) / repeat, nominal, median(seconds),
                    minimum(seconds), maximum(seconds), median(seconds) / nominal);
        if (with_spacing && !spacing.gaps_ms.empty()) {
            double sum = 0.0;
            for (double gap : spacing.gaps_ms) {
                sum += gap;
            }
            std::printf(" %11.4f %11.4f %11.4f", sum / static_cast<double>(spacing.gaps_ms.size()),
                        minimum(spacing.gaps_ms), maximum(spacing.gaps_ms));
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
