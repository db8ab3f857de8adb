// CPU time per wall second of a sorvane() call against a bare program that
// only sleeps and sends in the same pattern (two sender threads, 1 ms after
// each probe, 5 ms after each round and target, then 1.5 s of nothing), and
// against the same program with a minimal receive loop added.
//
//   bench_cpu PORT [SHAPE] [REPEAT]      SHAPE defaults to 100x10
//
// The targets 127.0.0.2, ... are sent to PORT, where an echo in another
// process answers (bench_echo_server 0.0.0.0 0 SECONDS), so that the echo's
// work is not counted here. A sampling thread reads the process CPU clock
// every 20 ms; its own CPU time is taken out. The linger figure is the CPU
// rate from 50 ms after the nominal end of the sending to the end of the call.
#include "bench_echo.h"
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

double clock_seconds(clockid_t id) {
    timespec now;
    clock_gettime(id, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct sample {
    double wall;
    double cpu; // process CPU minus the sampler's own
};

// Samples the process CPU clock until stopped.
class cpu_sampler {
  public:
    cpu_sampler() : thread_([this] { run(); }) {}
    ~cpu_sampler() {
        if (thread_.joinable()) {
            finish();
        }
    }
    std::vector<sample> finish() {
        stop_.store(true);
        thread_.join();
        return samples_;
    }

  private:
    void run() {
        while (!stop_.load()) {
            take();
            timespec pause = {0, 20000000};
            nanosleep(&pause, nullptr);
        }
        take();
    }
    void take() {
        double own = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        double process = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
        samples_.push_back({wall_seconds(), process - own});
    }
    std::atomic<bool> stop_{false};
    std::vector<sample> samples_;
    std::thread thread_;
};

// CPU seconds per wall second between two wall times, from the samples.
double rate_between(const std::vector<sample>& samples, double from, double to) {
    const sample* first = nullptr;
    const sample* last = nullptr;
    for (const sample& s : samples) {
        if (s.wall >= from && first == nullptr) {
            first = &s;
        }
        if (s.wall <= to) {
            last = &s;
        }
    }
    if (first == nullptr || last == nullptr || last->wall <= first->wall) {
        return 0.0;
    }
    return (last->cpu - first->cpu) / (last->wall - first->wall);
}

void pause_ms(long ms) {
    timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// The sleeps and sends of a run and nothing else; with `receive`, also a
// loop on this thread that waits up to 10 ms at a time and reads each reply,
// as the library's collector does.
void bare_run(const std::vector<sockaddr_in>& targets, int32_t rounds, bool receive) {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    std::atomic<size_t> next{0};
    auto sender = [&] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        pause_ms(10);
        for (size_t i = next.fetch_add(1); i < targets.size(); i = next.fetch_add(1)) {
            for (int32_t round = 0; round < rounds; ++round) {
                for (int probe = 0; probe < 5; ++probe) {
                    uint32_t payload[2] = {6214, static_cast<uint32_t>(wall_seconds() * 1e6)};
                    sendto(sock, payload, sizeof(payload), 0,
                           reinterpret_cast<const sockaddr*>(&targets[i]), sizeof(targets[i]));
                    pause_ms(1);
                }
                pause_ms(5);
            }
            pause_ms(5);
        }
    };
    std::atomic<int> running{2};
    auto counted = [&] {
        sender();
        running.fetch_sub(1);
    };
    std::thread a(counted);
    std::thread b(counted);
    if (receive) {
        double quiet_since = wall_seconds();
        for (;;) {
            pollfd watched = {sock, POLLIN, 0};
            if (poll(&watched, 1, 10) == 1) {
                uint8_t reply[8];
                recv(sock, reply, sizeof(reply), MSG_DONTWAIT);
            }
            double now = wall_seconds();
            if (running.load() != 0) {
                quiet_since = now;
            } else if (now - quiet_since > 1.5) {
                break;
            }
        }
    }
    a.join();
    b.join();
    if (!receive) {
        pause_ms(1500);
    }
    close(sock);
}

struct measured {
    double wall;
    double rate;
    double linger_rate;
};

template <typename F> measured measure(F run, double sending_seconds) {
    cpu_sampler sampler;
    pause_ms(30);
    double start = wall_seconds();
    run();
    double stop = wall_seconds();
    pause_ms(30);
    std::vector<sample> samples = sampler.finish();
    measured m;
    m.wall = stop - start;
    m.rate = rate_between(samples, start, stop);
    m.linger_rate = rate_between(samples, start + sending_seconds + 0.05, stop);
    return m;
}

} // namespace

int main(int argc, char** argv) {
    int32_t count = 100;
    int32_t rounds = 10;
    if (argc < 2 || (argc > 2 && !parse_shape(argv[2], &count, &rounds))) {
        std::fprintf(stderr, "usage: bench_cpu PORT [TARGETSxROUNDS] [REPEAT]\n");
        return 2;
    }
    auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    int repeat = argc > 3 ? std::atoi(argv[3]) : 3;
    std::vector<std::string> hosts;
    std::vector<sockaddr_in> addresses;
    for (int32_t i = 0; i < count; ++i) {
        hosts.push_back(loopback_address(static_cast<uint32_t>(i)));
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr(hosts.back().c_str());
        addresses.push_back(to);
    }
    double sending = nominal_sending_seconds(count, rounds);

    std::vector<double> lib_rate, lib_linger, bare_rate, bare_linger, recv_rate, recv_linger;
    int64_t replies = 0;
    for (int run = 0; run < repeat; ++run) {
        measured lib = measure(
            [&] {
                probe_result* result = sorvane(make_targets(hosts, port), rounds, nullptr, nullptr);
                for (target_result* node = result ? result->results : nullptr; node;
                     node = node->next) {
                    replies += node->replies;
                }
                sorvanefree(result);
            },
            sending);
        measured bare = measure([&] { bare_run(addresses, rounds, false); }, sending);
        measured receiving = measure([&] { bare_run(addresses, rounds, true); }, sending);
        recv_rate.push_back(receiving.rate);
        recv_linger.push_back(receiving.linger_rate);
        lib_rate.push_back(lib.rate);
        lib_linger.push_back(lib.linger_rate);
        bare_rate.push_back(bare.rate);
        bare_linger.push_back(bare.linger_rate);
    }
    std::printf("shape %dx%d, %d runs each, %.0f replies per library run\n", count, rounds, repeat,
                static_cast<double>(replies) / repeat);
    std::printf("%-22s %14s %14s\n", "CPU s per wall s", "whole call", "linger");
    std::printf("%-22s %14.5f %14.6f\n", "library (median)", median(lib_rate), median(lib_linger));
    std::printf("%-22s %14.5f %14.6f\n", "bare sleeps+sends", median(bare_rate),
                median(bare_linger));
    std::printf("%-22s %14.5f %14.6f\n", "bare + 10 ms receiving", median(recv_rate),
                median(recv_linger));
    std::printf("library / bare: %.3f   library / bare+receiving: %.3f\n",
                median(lib_rate) / median(bare_rate), median(lib_rate) / median(recv_rate));
    return replies > 0 ? 0 : 1;
}
