// The library's figures for a set of targets, run after run, in a form the
// impaired-network script reads.
//
//   bench_impaired ROUNDS REPEAT ADDRESS:PORT...
//
// One line per target and run:
//   run R rank K host ADDRESS replies N mean_ms M stddev_ms S loss L score X
#include "bench_support.h"

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_impaired ROUNDS REPEAT ADDRESS:PORT...\n");
        return 2;
    }
    int32_t rounds = std::atoi(argv[1]);
    int repeat = std::atoi(argv[2]);
    std::vector<std::string> hosts;
    std::vector<uint16_t> ports;
    for (int i = 3; i < argc; ++i) {
        std::string argument = argv[i];
        size_t colon = argument.find(':');
        hosts.push_back(argument.substr(0, colon));
        ports.push_back(colon == std::string::npos
                            ? 7
                            : static_cast<uint16_t>(std::atoi(argument.c_str() + colon + 1)));
    }
    for (int run = 1; run <= repeat; ++run) {
        probe_target* targets = make_targets(hosts, 0);
        size_t index = 0;
        for (probe_target* t = targets; t; t = t->next) {
            t->port = ports[index++];
        }
        probe_result* result = sorvane(targets, rounds, nullptr, nullptr);
        if (result == nullptr || result->status != PROBE_OK) {
            std::fprintf(stderr, "run %d failed: %d\n", run, result ? result->status : -1);
            sorvanefree(result);
            return 1;
        }
        int rank = 1;
        for (target_result* node = result->results; node; node = node->next, ++rank) {
            std::printf("run %d rank %d host %s replies %d mean_ms %.4f stddev_ms %.4f loss %.0f "
                        "score %.4f\n",
                        run, rank, node->target->host, node->replies, node->mean_ms,
                        node->stddev_ms, node->loss_percent, node->score);
        }
        std::fflush(stdout);
        sorvanefree(result);
    }
    return 0;
}
