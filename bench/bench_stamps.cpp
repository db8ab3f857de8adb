// Round trips to one echo with the library's stamps, with the system's
// arrival stamps alone, and with the system's arrival and departure stamps,
// through the run's own phases (preparation, the exchange with its options,
// the statistics).
//
//   bench_stamps user|kernel-receive|kernel HOST PORT ROUNDS [RUNS]
//
// kernel-receive asks for the system's stamps but keeps the socket from
// stamping departures. One tab-separated line per run: the stamps asked
// for, the receive and send stamps used, the replies, and the library's
// mean, standard deviation and score of the round trip in milliseconds.
#include "bench_support.h"

#include "analysis/statistics.h"
#include "engine/probe_exchange.h"
#include "interface/probe_result.h"
#include "targets/prepare_targets.h"

#include <cstdlib>
#include <cstring>

static const char* stamps_name(uint32_t stamps) {
    return stamps == SORVANE_TIMESTAMPS_KERNEL ? "kernel" : "user";
}

static int no_departure_stamps(plat_socket) {
    return 0;
}

int main(int argc, char** argv) {
    bool receive_only = argc >= 2 && std::strcmp(argv[1], "kernel-receive") == 0;
    if (argc < 5 || argc > 6 ||
        (std::strcmp(argv[1], "user") != 0 && std::strcmp(argv[1], "kernel") != 0 &&
         !receive_only)) {
        std::fprintf(stderr,
                     "usage: bench_stamps user|kernel-receive|kernel HOST PORT ROUNDS [RUNS]\n");
        return 2;
    }
    exchange_options options;
    options.timestamps =
        std::strcmp(argv[1], "user") != 0 ? SORVANE_TIMESTAMPS_KERNEL : SORVANE_TIMESTAMPS_USER;
    if (receive_only) {
        g_platform.udp_stamp_departures = no_departure_stamps;
    }
    auto port = static_cast<uint16_t>(std::atoi(argv[3]));
    int32_t rounds = std::atoi(argv[4]);
    int runs = argc == 6 ? std::atoi(argv[5]) : 1;
    std::printf("asked\treceive\tsend\treplies\tmean_ms\tstddev_ms\tscore\n");
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        probe_target* targets = make_targets({argv[2]}, port);
        if (prepare_targets(targets) != 1) {
            std::fprintf(stderr, "%s does not resolve\n", argv[2]);
            free_targets(targets);
            return 2;
        }
        address_table* table = new_address_table(targets, rounds);
        int32_t captured = 0;
        capture_slot* captures = nullptr;
        try {
            captures = run_probe_exchange(targets, rounds, table, &options, &captured);
        } catch (int status) {
            std::fprintf(stderr, "the exchange failed with %d\n", status);
            free_address_table(table);
            free_targets(targets);
            return 1;
        }
        probe_result* result = new_probe_result(targets, rounds);
        compute_statistics(result, captures, captured, table);
        free_capture_array(captures);
        free_address_table(table);
        std::printf("%s\t%s\t%s\t%d\t%.4f\t%.4f\t%.4f\n", argv[1],
                    stamps_name(options.timestamps_used), stamps_name(options.send_timestamps_used),
                    result->results->replies, result->results->mean_ms, result->results->stddev_ms,
                    result->results->score);
        std::fflush(stdout);
        failures += result->results->replies == 0 ? 1 : 0;
        free_probe_result(result);
    }
    return failures == 0 ? 0 : 1;
}
