// Microbenchmarks of the analysis and of target preparation, 10 to 10,000
// targets. One round: 5 captured replies per target, in the order two
// senders taking targets alternately would draw them.
//
//   bench_micro [Google Benchmark flags]
#include "analysis/ranking.h"
#include "analysis/statistics.h"
#include "engine/address_table.h"
#include "engine/capture_array.h"
#include "engine/probe_datagram.h"
#include "interface/probe_result.h"
#include "targets/prepare_targets.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

uint32_t address_of(int64_t index) {
    return plat_htonl(0x0A000000u + static_cast<uint32_t>(index) + 1);
}

// Walks the indexes downwards and pushes each node at the head, so the finished list runs in index
// order with ids 1 to count. The nodes come from g_platform.alloc, so a caller that keeps the list
// must hand each one to g_platform.release.
probe_target* make_list(int64_t count) {
    probe_target* head = nullptr;
    for (int64_t i = count - 1; i >= 0; --i) {
        auto* target = static_cast<probe_target*>(g_platform.alloc(sizeof(probe_target)));
        // Fields not set below, the status among them, start as zero.
        std::memset(target, 0, sizeof(*target));
        target->id = static_cast<uint32_t>(i + 1);
        std::snprintf(target->host, sizeof(target->host), "t%u", static_cast<unsigned>(i));
        target->address = address_of(i);
        target->port = 7;
        target->next = head;
        head = target;
    }
    return head;
}

// A run's worth of replies: target pairs in list order, five probes each,
// the two senders' probes interleaved; RTTs of 1 to 20 ms.
struct replies {
    // A plain pointer with no destructor: copies share the array, and the caller ends it with
    // free_capture_array.
    capture_slot* slots = nullptr;
    int32_t count = 0;
};

replies make_replies(int64_t targets) {
    replies out;
    // Room for twice the replies written: with five probes a round, 10 targets get 100 slots and
    // fill 50.
    out.slots = new_capture_array(static_cast<int32_t>(targets * PROBES_PER_ROUND * 2));
    // A fixed seed, so every run of the benchmark measures the same replies.
    std::mt19937 random(7);
    for (int64_t pair = 0; pair < targets; pair += 2) {
        for (int32_t probe = 0; probe < PROBES_PER_ROUND; ++probe) {
            // Targets 0 and 1 alternate for each probe before the next pair starts; the second
            // bound drops the missing partner when the count is odd.
            for (int64_t t = pair; t < pair + 2 && t < targets; ++t) {
                capture_slot* slot = &out.slots[out.count++];
                // Each target's probes 1 ms apart, as a sender stamps them.
                uint32_t sent = static_cast<uint32_t>(1000000 + 1000 * probe);
                // 1000 to 19999 microseconds.
                auto rtt = static_cast<uint32_t>(1000 + random() % 19000);
                uint8_t* p = slot->payload;
                uint32_t words[2] = {PROBE_MAGIC, sent};
                // Writes both words least significant byte first whatever the host's byte order: b
                // / 4 picks the word, b % 4 the byte. A stamp of 1000000 (0x000F4240) lands in
                // p[4] to p[7] as 40 42 0F 00.
                for (int b = 0; b < 8; ++b) {
                    p[b] = static_cast<uint8_t>(words[b / 4] >> (8 * (b % 4)));
                }
                slot->valid = 1;
                slot->received_us = sent + rtt;
                slot->sent_us = sent;
                slot->source.family = PLAT_AF_INET;
                slot->source.address = address_of(t);
            }
        }
    }
    return out;
}

// Blanks the figures between iterations but keeps the list and its targets, so each timed call
// starts from the same state without new allocations.
void reset(probe_result* result) {
    result->mean_ms = result->rms_ms = result->stddev_ms = 0.0;
    result->loss_percent = result->score = 0.0;
    for (target_result* node = result->results; node; node = node->next) {
        probe_target* target = node->target;
        // Both pointers are saved because the assignment below clears the whole node; without them
        // the walk and the list would end here.
        target_result* next = node->next;
        *node = target_result{};
        node->target = target;
        node->next = next;
        target->status = PROBE_OK;
    }
}

// The run's address table, with every captured stamp recorded as sent, as
// the senders of an honest run leave it.
address_table* make_table(probe_target* targets, const replies& captured) {
    address_table* table = new_address_table(targets, 1);
    for (int32_t i = 0; i < captured.count; ++i) {
        const capture_slot& slot = captured.slots[i];
        // The look-up result is used unchecked, so the replies must have been made for no more
        // targets than the list holds. Each target has its own address here, so first_target is
        // the one that sent the stamp.
        publish_stamp(&table->targets[find_address(table, slot.source.address)->first_target],
                      slot.sent_us);
    }
    return table;
}

// Times compute_statistics alone: the list, replies and table are built once before the loop, and
// the reset runs with the clock paused. The target list goes to the result and is not released
// separately.
void BM_compute_statistics(benchmark::State& state) {
    int64_t n = state.range(0);
    probe_target* targets = make_list(n);
    probe_result* result = new_probe_result(targets, 1);
    replies captured = make_replies(n);
    address_table* table = make_table(targets, captured);
    for (auto _ : state) {
        state.PauseTiming();
        reset(result);
        state.ResumeTiming();
        compute_statistics(result, captured.slots, captured.count, table);
        benchmark::DoNotOptimize(result->score);
    }
    free_address_table(table);
    free_capture_array(captured.slots);
    free_probe_result(result);
    // Gives n to the complexity fit requested at registration.
    state.SetComplexityN(n);
}

// Keeps the original node order in a vector and relinks the list from it before each timed call.
// Otherwise later iterations could be handed a list already in ranked order and measure a
// different case.
void BM_rank_targets(benchmark::State& state) {
    int64_t n = state.range(0);
    probe_result* result = new_probe_result(make_list(n), 1);
    std::vector<target_result*> nodes;
    std::mt19937 random(11);
    for (target_result* node = result->results; node; node = node->next) {
        // Scores from 0.00 to 999.99 in steps of 0.01, so ties can occur in the larger lists.
        node->score = static_cast<double>(random() % 100000) / 100.0;
        // One target in ten failed.
        node->target->status = random() % 10 == 0 ? PROBE_ERR_NO_REPLY : PROBE_OK;
        nodes.push_back(node);
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i + 1 < nodes.size(); ++i) {
            nodes[i]->next = nodes[i + 1];
        }
        // Needs at least one node; the registered sizes start at 10.
        nodes.back()->next = nullptr;
        result->results = nodes.front();
        state.ResumeTiming();
        rank_targets(result);
        benchmark::DoNotOptimize(result->results);
    }
    free_probe_result(result);
    state.SetComplexityN(n);
}

// Names "t<index>" resolve to 10.0.0.<index + 1> (and on), without the
// system: the cost measured is the library's own.
int scripted_lookup(const char* host, uint32_t* address) {
    // Returns 0 for a name not of the scripted form and 1 once the address is written.
    if (host[0] != 't') {
        return 0;
    }
    *address = address_of(std::strtol(host + 1, nullptr, 10));
    return 1;
}

// The look-up hook is replaced in the global platform table, so the saved copy must go back before
// anything else runs, including the error exit path below.
void BM_prepare_targets(benchmark::State& state) {
    int64_t n = state.range(0);
    platform_ops saved = g_platform;
    g_platform.lookup_host = scripted_lookup;
    probe_target* list = make_list(n);
    int32_t usable = 0;
    for (auto _ : state) {
        usable = prepare_targets(list);
        benchmark::DoNotOptimize(usable);
    }
    g_platform = saved;
    // Targets that failed to prepare would make the timing meaningless, so the benchmark reports
    // an error instead. The count is the one from the last iteration.
    if (usable != n) {
        state.SkipWithError("not every target was usable");
    }
    for (probe_target* t = list; t;) {
        // Read before the release, since the node is gone afterwards.
        probe_target* next = t->next;
        g_platform.release(t);
        t = next;
    }
    state.SetComplexityN(n);
}

// The same with the system's look-up of dotted text (10.0.0.1 and on), as
// a host that lists addresses pays for it.
void BM_prepare_targets_dotted(benchmark::State& state) {
    int64_t n = state.range(0);
    probe_target* list = make_list(n);
    for (probe_target* t = list; t; t = t->next) {
        uint32_t host_order = plat_htonl(t->address); // plat_htonl swaps both ways
        // Shifts bind tighter than &, so each part is shifted first and then masked: 0x0A000001
        // prints as 10.0.0.1. This overwrites the "t<index>" names from make_list.
        std::snprintf(t->host, sizeof(t->host), "%u.%u.%u.%u", host_order >> 24,
                      host_order >> 16 & 0xFF, host_order >> 8 & 0xFF, host_order & 0xFF);
    }
    int32_t usable = 0;
    for (auto _ : state) {
        usable = prepare_targets(list);
        benchmark::DoNotOptimize(usable);
    }
    if (usable != n) {
        state.SkipWithError("not every target was usable");
    }
    for (probe_target* t = list; t;) {
        probe_target* next = t->next;
        g_platform.release(t);
        t = next;
    }
    state.SetComplexityN(n);
}

} // namespace

// Runs at 10, 100, 1000 and 10000 targets, then fits the times to n log n.
BENCHMARK(BM_compute_statistics)
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->Complexity(benchmark::oNLogN);
BENCHMARK(BM_rank_targets)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oNLogN);
BENCHMARK(BM_prepare_targets)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oNLogN);

BENCHMARK(BM_prepare_targets_dotted)
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->Complexity(benchmark::oNLogN);

// Supplies main, which reads the library's flags and runs the benchmarks registered above.
BENCHMARK_MAIN();
