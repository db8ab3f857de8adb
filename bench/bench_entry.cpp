// What the measurement entry costs over the library runs it makes.
//
//   bench_entry PORT ROUNDS COUNT [REPEAT]
//
// COUNT targets 127.0.0.2, 127.0.0.3, ... (127.0.x.y), all on PORT, where a
// wildcard echo in another process answers from the address probed. Each
// repeat makes the same list twice, one after the other: once as the raw
// run the entry makes of it (sorvane_outcomes() with an outcome callback
// that keeps nothing, the host building the probe_target list), once
// through sorvane_measure() (the caller's report array allocated before the
// call, as a host does). Wall time of each call, and the peak of live bytes
// the call allocates: every block of the library's heap (the platform
// allocator, wrapped) and every operator new, counted from zero at the call.
// The report array is the caller's and is shown apart.
//
// One tab-separated line per call; "own" is the entry's time outside the
// runs it makes (its call less result.duration_s, the runs' wall time), which
// the runs' own spread from one call to the next does not blur. The last line
// gives the ratios of the medians.
#include "bench_echo.h"
#include "bench_support.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Each block carries its size in front of it; the senders allocate too.
const size_t HEADER = 16;
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
void* (*g_real_alloc)(size_t) = nullptr;
void (*g_real_release)(void*) = nullptr;

void note_live(int64_t change) {
    int64_t live = g_live.fetch_add(change) + change;
    int64_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
}

void* counted(void* block, size_t size) {
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &size, sizeof(size));
    note_live(static_cast<int64_t>(size));
    return static_cast<uint8_t*>(block) + HEADER;
}

void* uncounted(void* user) {
    uint8_t* block = static_cast<uint8_t*>(user) - HEADER;
    size_t size = 0;
    std::memcpy(&size, block, sizeof(size));
    note_live(-static_cast<int64_t>(size));
    return block;
}

void* counting_alloc(size_t size) {
    return counted(g_real_alloc(size + HEADER), size);
}

void counting_release(void* user) {
    if (user != nullptr) {
        g_real_release(uncounted(user));
    }
}

void SORVANE_CALL keep_nothing(void*, const probe_target*, const probe_outcome*, uint32_t) {}

struct call_cost {
    double seconds;
    int64_t peak_bytes;
    int64_t replies;
    double own_seconds; // the entry's: outside the runs it makes
};

void start_counting() {
    g_live.store(0);
    g_peak.store(0);
}

call_cost raw_run(const std::vector<std::string>& hosts, uint16_t port, int32_t rounds) {
    start_counting();
    double start = wall_seconds();
    probe_target* targets = make_targets(hosts, port);
    probe_result* result =
        sorvane_outcomes(targets, rounds, nullptr, nullptr, keep_nothing, nullptr);
    call_cost cost = {wall_seconds() - start, 0, 0, 0};
    for (const target_result* node = result->results; node != nullptr; node = node->next) {
        cost.replies += node->replies;
    }
    sorvanefree(result);
    cost.peak_bytes = g_peak.load();
    return cost;
}

call_cost entry_run(const std::vector<std::string>& hosts, uint16_t port, int32_t rounds,
                    std::vector<sorvane_target_report>* reports) {
    std::vector<sorvane_endpoint> endpoints(hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
        endpoints[i].host = hosts[i].c_str();
        endpoints[i].id = static_cast<uint32_t>(i + 1);
        endpoints[i].port = port;
    }
    sorvane_measure_options options = {};
    options.size = sizeof options;
    options.rounds = rounds;
    sorvane_measurement result = {};
    result.size = sizeof result;
    result.report_capacity = static_cast<uint32_t>(reports->size());
    result.reports = reports->data();
    start_counting();
    double start = wall_seconds();
    sorvane_measure(endpoints.data(), static_cast<uint32_t>(endpoints.size()), &options, &result);
    double seconds = wall_seconds() - start;
    call_cost cost = {seconds, g_peak.load(), result.figures.replies, seconds - result.duration_s};
    return cost;
}

} // namespace

void* operator new(size_t size) {
    void* block = counted(std::malloc(size + HEADER), size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void operator delete(void* user) noexcept {
    if (user != nullptr) {
        std::free(uncounted(user));
    }
}

void operator delete(void* user, size_t) noexcept {
    operator delete(user);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_entry PORT ROUNDS COUNT [REPEAT]\n");
        return 2;
    }
    auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    int32_t rounds = std::atoi(argv[2]);
    int32_t count = std::atoi(argv[3]);
    int repeat = argc > 4 ? std::atoi(argv[4]) : 1;
    g_real_alloc = g_platform.alloc;
    g_real_release = g_platform.release;
    g_platform.alloc = counting_alloc;
    g_platform.release = counting_release;

    std::vector<std::string> hosts;
    for (int32_t i = 0; i < count; ++i) {
        hosts.push_back(loopback_address(static_cast<uint32_t>(i)));
    }
    std::vector<sorvane_target_report> reports(hosts.size());
    std::printf("call\ttargets\trounds\tseconds\tpeak_bytes\treplies\town_seconds\n");
    std::vector<double> raw_seconds, entry_seconds, own_seconds, raw_peaks, entry_peaks;
    int failures = 0;
    for (int i = 0; i < repeat; ++i) {
        call_cost raw = raw_run(hosts, port, rounds);
        call_cost entry = entry_run(hosts, port, rounds, &reports);
        std::printf("raw\t%d\t%d\t%.4f\t%lld\t%lld\t-\n", count, rounds, raw.seconds,
                    static_cast<long long>(raw.peak_bytes), static_cast<long long>(raw.replies));
        std::printf("entry\t%d\t%d\t%.4f\t%lld\t%lld\t%.6f\n", count, rounds, entry.seconds,
                    static_cast<long long>(entry.peak_bytes), static_cast<long long>(entry.replies),
                    entry.own_seconds);
        std::fflush(stdout);
        raw_seconds.push_back(raw.seconds);
        entry_seconds.push_back(entry.seconds);
        own_seconds.push_back(entry.own_seconds);
        raw_peaks.push_back(static_cast<double>(raw.peak_bytes));
        entry_peaks.push_back(static_cast<double>(entry.peak_bytes));
        failures += raw.replies == 0 || entry.replies == 0 ? 1 : 0;
    }
    std::printf("# entry / raw, medians: wall time %.5f, own time / raw wall time %.5f, peak "
                "bytes %.5f; reports (caller's) %zu bytes\n",
                median(entry_seconds) / median(raw_seconds),
                median(own_seconds) / median(raw_seconds), median(entry_peaks) / median(raw_peaks),
                reports.size() * sizeof(sorvane_target_report));
    return failures == 0 ? 0 : 1;
}
