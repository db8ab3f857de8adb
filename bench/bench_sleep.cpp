// How long the senders' pauses last: sleep_ms as the library calls it and,
// on Windows, the high-resolution waitable timer and plain Sleep alone.
//
//   bench_sleep [COUNT]     (default 500 pauses of 1 ms and of 5 ms each)
//
// One line per way and length: the mean pause in milliseconds; then the way
// sleep_ms chose.
#include "platform/platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

template <typename Pause> double mean_ms(int count, uint32_t ms, Pause pause) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        pause(ms);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           count;
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 500;
    if (count < 1) {
        std::fprintf(stderr, "usage: bench_sleep [COUNT]\n");
        return 2;
    }
    std::printf("way\tasked_ms\tmean_ms\n");
    for (uint32_t ms : {1u, 5u}) {
        std::printf("sleep_ms\t%u\t%.4f\n", ms,
                    mean_ms(count, ms, [](uint32_t m) { g_platform.sleep_ms(m); }));
#if defined(_WIN32)
        std::printf("timer\t%u\t%.4f\n", ms,
                    mean_ms(count, ms, [](uint32_t m) { plat_timer_sleep_ms(m); }));
        std::printf("Sleep\t%u\t%.4f\n", ms, mean_ms(count, ms, [](uint32_t m) { Sleep(m); }));
#endif
    }
    std::printf("sleep_ms pauses with: %s\n", plat_sleep_method());
    return 0;
}
