// A list measured through the exported sorvane_measure(), for the scripts
// that drive the library from inside a network namespace:
//     measure_list ROUNDS HOST PORT [HOST PORT ...]
// One line per report, best first; ids are 1, 2 ... in the order given.
// Exit status: the run status (0: every run completed), 64 on bad usage.
#include "sorvane.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4 || (argc - 2) % 2 != 0) {
        std::fprintf(stderr, "usage: measure_list ROUNDS HOST PORT [HOST PORT ...]\n");
        return 64;
    }
    std::vector<sorvane_endpoint> endpoints;
    for (int i = 2; i + 1 < argc; i += 2) {
        sorvane_endpoint endpoint = {};
        endpoint.host = argv[i];
        endpoint.port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
        endpoint.id = static_cast<uint32_t>(endpoints.size() + 1);
        endpoints.push_back(endpoint);
    }
    sorvane_measure_options options = {};
    options.size = sizeof options;
    options.rounds = std::atoi(argv[1]);
    std::vector<sorvane_target_report> reports(endpoints.size());
    sorvane_measurement result = {};
    result.size = sizeof result;
    result.report_capacity = static_cast<uint32_t>(reports.size());
    result.reports = reports.data();
    int32_t status = sorvane_measure(endpoints.data(), static_cast<uint32_t>(endpoints.size()),
                                     &options, &result);
    for (uint32_t i = 0; i < result.report_count; ++i) {
        const sorvane_target_report& r = reports[i];
        std::printf("rank %u id %u status %d family %u run %u address %s replies %d unique %u "
                    "duplicates %u lost %u mean %.6f min %.6f loss %.1f\n",
                    r.rank, r.id, r.status, r.family, r.run,
                    r.address_text[0] != '\0' ? r.address_text : "-", r.figures.replies,
                    r.figures.unique_replies, r.figures.duplicates, r.figures.lost,
                    r.figures.mean_ms, r.figures.min_ms, r.figures.loss_percent);
    }
    return status;
}
