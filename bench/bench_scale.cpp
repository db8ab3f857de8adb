// Time of each phase of a run and peak memory, against the number of targets.
//
//   bench_scale PORT [ROUNDS] COUNT...
//
// Targets 127.0.0.2, 127.0.0.3, ... (127.0.x.y), all sent to PORT, where a
// wildcard echo in another process answers from the address probed. The
// phases are the library's internal functions called in the order the run
// driver calls them, each timed on its own. Memory is counted by wrapping the
// platform's allocator: the peak of live bytes over the run, against the
// capture array, the address table plus the records (targets, result,
// target results). "prepare" includes building the address table.
//
// One tab-separated line per COUNT; times in seconds. "overhead" is the
// exchange minus the nominal pacing and linger (the sleeps running long);
// "outside" is every phase but the exchange, and outside_share its part of
// the whole call.
#include "bench_echo.h"
#include "bench_support.h"

#include "analysis/ranking.h"
#include "analysis/statistics.h"
#include "engine/probe_exchange.h"
#include "interface/probe_result.h"
#include "targets/prepare_targets.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>

namespace {

// Each block carries its size in front of it. The senders allocate too, so
// the counters are atomic.
const size_t HEADER = 16;
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
void* (*g_real_alloc)(size_t) = nullptr;
void (*g_real_release)(void*) = nullptr;

void* counting_alloc(size_t size) {
    auto* block = static_cast<uint8_t*>(g_real_alloc(size + HEADER));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &size, sizeof(size));
    size_t live = g_live.fetch_add(size) + size;
    size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return block + HEADER;
}

void counting_release(void* user) {
    if (user == nullptr) {
        return;
    }
    uint8_t* block = static_cast<uint8_t*>(user) - HEADER;
    size_t size = 0;
    std::memcpy(&size, block, sizeof(size));
    g_live -= size;
    g_real_release(block);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_scale PORT ROUNDS COUNT...\n");
        return 2;
    }
    auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    int32_t rounds = std::atoi(argv[2]);
    g_real_alloc = g_platform.alloc;
    g_real_release = g_platform.release;
    g_platform.alloc = counting_alloc;
    g_platform.release = counting_release;

    std::printf("targets\tprepare\texchange\tnominal\toverhead\tbuild\tstatistics\tfree\trank\t"
                "report\toutside\toutside_share\tpeak_bytes\tbase_bytes\tpeak_ratio\tmaxrss_kb\t"
                "replies\n");
    int failures = 0;
    for (int arg = 3; arg < argc; ++arg) {
        int32_t count = std::atoi(argv[arg]);
        std::vector<std::string> hosts;
        for (int32_t i = 0; i < count; ++i) {
            hosts.push_back(loopback_address(static_cast<uint32_t>(i)));
        }
        g_live.store(0);
        g_peak.store(0);
        probe_target* targets = make_targets(hosts, port);
        double t0 = wall_seconds();
        int32_t usable = prepare_targets(targets);
        address_table* table = new_address_table(targets, rounds);
        double t1_table = wall_seconds();
        int32_t captured = 0;
        capture_slot* captures = nullptr;
        try {
            if (table == nullptr) {
                throw static_cast<int>(PROBE_ERR_SELECT);
            }
            captures = run_probe_exchange(targets, rounds, table, nullptr, &captured);
        } catch (int status) {
            std::fprintf(stderr, "%d targets: exchange failed with %d\n", count, status);
            free_address_table(table);
            free_targets(targets);
            ++failures;
            continue;
        }
        double t2 = wall_seconds();
        probe_result* result = new_probe_result(targets, rounds);
        double t3 = wall_seconds();
        compute_statistics(result, captures, captured, table);
        double t4 = wall_seconds();
        free_capture_array(captures);
        free_address_table(table);
        double t5 = wall_seconds();
        rank_targets(result);
        double t6 = wall_seconds();
        report_results(result, nullptr, nullptr);
        double t7 = wall_seconds();

        int64_t replies = 0;
        for (target_result* node = result->results; node; node = node->next) {
            replies += node->replies;
        }
        free_probe_result(result);

        double nominal = nominal_seconds(usable, rounds);
        double exchange = t2 - t1_table;
        double overhead = exchange - nominal;
        double outside = (t1_table - t0) + (t7 - t2);
        double capacity = static_cast<double>(rounds) * usable * 10.0;
        double base = capacity * (sizeof(capture_slot) + 8) +
                      count * static_cast<double>(sizeof(probe_target) + sizeof(target_result)) +
                      sizeof(probe_result) + sizeof(address_table) +
                      usable * static_cast<double>(sizeof(table_address) + sizeof(table_target)) +
                      capacity / 2.0 * sizeof(uint32_t);
        rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        std::printf(
            "%d\t%.6f\t%.4f\t%.4f\t%.4f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.4f\t%.5f\t%zu\t%.0f\t"
            "%.3f\t%ld\t%lld\n",
            count, t1_table - t0, exchange, nominal, overhead, t3 - t2, t4 - t3, t5 - t4, t6 - t5,
            t7 - t6, outside, outside / (t7 - t0), g_peak.load(), base,
            static_cast<double>(g_peak.load()) / base, usage.ru_maxrss,
            static_cast<long long>(replies));
        std::fflush(stdout);
        if (replies == 0) {
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
