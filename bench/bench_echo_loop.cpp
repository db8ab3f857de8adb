// How many echoes a second sorvane-echo's engine answers on one core, side
// by side with a plain batched loop (recvmmsg, then sendmmsg of the same
// datagrams back to their sources) on the same core, on loopback.
//
//   bench_echo_loop [--seconds S] [--repeat R] [--clients N] [--sockets K] [--cpu C]
//
// Each responder runs on a thread pinned to CPU C (default: the last one);
// N client threads (default 3), kept off that CPU, each send from K sockets
// (default 16, 127.0.0.3 and up) batches of 8-byte datagrams, every one
// different, as fast as they can, and read what comes back. A responder's
// figure is the echoes it sent in S seconds (default 2) after 0.3 s of
// warm-up, divided by S. The rows run in turn, R times (default 3), and the
// table gives each row's median, and its ratio to the plain loop's median:
//
//   plain            the plain batched loop
//   budget off       sorvane-echo --rate-limit 0 --byte-limit 0 --total-rate 0 --total-bytes 0
//   all off          the same and --loop-memory 0 --exchange-limit 0
//   defaults         sorvane-echo with its defaults (the budget holds it to 50,000 a second)
#include "cli/echo_options.h"
#include "engine/echo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t batch = 64;

struct settings {
    double seconds = 2;
    int repeat = 3;
    int clients = 3;
    int sockets = 16;
    int cpu = -1;
};

void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void keep_off(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < CPU_SETSIZE && i < static_cast<int>(std::thread::hardware_concurrency());
         ++i) {
        if (i != cpu) {
            CPU_SET(i, &set);
        }
    }
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

sockaddr_in loopback(uint32_t host_order, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order);
    a.sin_port = htons(port);
    return a;
}

int bound_socket(uint32_t address, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in a = loopback(address, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return fd;
}

// A responder under test: started on the pinned thread, echoes counted.
struct responder {
    virtual ~responder() = default;
    virtual uint16_t port() const = 0;
    virtual void run(const std::atomic<bool>& stop) = 0;
    virtual uint64_t echoed() const = 0;
};

struct plain_loop : responder {
    int fd;
    uint16_t bound_port = 0;
    std::atomic<uint64_t> count{0};
    plain_loop() {
        fd = bound_socket(0x7F000002u, &bound_port);
    }
    ~plain_loop() override {
        close(fd);
    }
    uint16_t port() const override {
        return bound_port;
    }
    uint64_t echoed() const override {
        return count.load(std::memory_order_relaxed);
    }
    void run(const std::atomic<bool>& stop) override {
        std::vector<uint8_t> buffers(batch * 2048);
        mmsghdr messages[batch];
        iovec parts[batch];
        sockaddr_in sources[batch];
        while (!stop.load(std::memory_order_relaxed)) {
            pollfd wait = {fd, POLLIN, 0};
            if (poll(&wait, 1, 100) <= 0) {
                continue;
            }
            for (size_t i = 0; i < batch; ++i) {
                parts[i] = iovec{&buffers[i * 2048], 2048};
                messages[i] = mmsghdr{};
                messages[i].msg_hdr.msg_name = &sources[i];
                messages[i].msg_hdr.msg_namelen = sizeof sources[i];
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            int got = recvmmsg(fd, messages, batch, MSG_DONTWAIT, nullptr);
            if (got <= 0) {
                continue;
            }
            for (int i = 0; i < got; ++i) {
                parts[i].iov_len = messages[i].msg_len;
            }
            int sent = sendmmsg(fd, messages, static_cast<unsigned>(got), 0);
            if (sent > 0) {
                count.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
            }
        }
    }
};

struct engine_responder : responder {
    std::unique_ptr<echo::echo_engine> engine;
    uint16_t bound_port = 0;
    explicit engine_responder(std::vector<std::string> options) {
        options.insert(options.begin(), {"--listen", "127.0.0.2:0"});
        echo::config config;
        if (echo::parse_options(options, &config) != -1) {
            std::exit(2);
        }
        engine.reset(new echo::echo_engine(config));
        std::string error;
        if (!engine->open(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        bound_port = engine->bound()[0].port;
    }
    uint16_t port() const override {
        return bound_port;
    }
    uint64_t echoed() const override {
        return engine->echoed();
    }
    void run(const std::atomic<bool>& stop) override {
        engine->run(stop);
    }
};

// One client thread: sends batches from its sockets, round robin, and reads
// what comes back, until stop.
void client(int index, int sockets, uint16_t port, int keep_off_cpu,
            const std::atomic<bool>& stop) {
    keep_off(keep_off_cpu);
    std::vector<int> fds;
    for (int i = 0; i < sockets; ++i) {
        uint16_t unused = 0;
        fds.push_back(
            bound_socket(0x7F000003u + static_cast<uint32_t>(index * sockets + i), &unused));
    }
    sockaddr_in target = loopback(0x7F000002u, port);
    uint64_t payloads[batch];
    mmsghdr out[batch];
    iovec out_parts[batch];
    uint8_t in_buffers[batch][64];
    mmsghdr in[batch];
    iovec in_parts[batch];
    // Shaped as sorvane probes (the magic, then a stamp, little-endian), as
    // the responder's real load is: the stamp follows a microsecond clock,
    // as a prober's does, one microsecond on at least, so never the same
    // bytes twice.
    uint32_t stamp = static_cast<uint32_t>(index) << 24;
    const auto clock_start = std::chrono::steady_clock::now();
    const size_t per_send = 32;
    while (!stop.load(std::memory_order_relaxed)) {
        for (int fd : fds) {
            const auto clock_us =
                static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - clock_start)
                                          .count());
            const uint32_t by_clock = (static_cast<uint32_t>(index) << 24) + clock_us;
            stamp = static_cast<int32_t>(by_clock - stamp) > 0 ? by_clock : stamp + 1;
            for (size_t i = 0; i < per_send; ++i) {
                payloads[i] = static_cast<uint64_t>(stamp++) << 32 | echo::probe_magic;
                out_parts[i] = iovec{&payloads[i], sizeof payloads[i]};
                out[i] = mmsghdr{};
                out[i].msg_hdr.msg_name = &target;
                out[i].msg_hdr.msg_namelen = sizeof target;
                out[i].msg_hdr.msg_iov = &out_parts[i];
                out[i].msg_hdr.msg_iovlen = 1;
            }
            sendmmsg(fd, out, per_send, 0);
            for (size_t i = 0; i < batch; ++i) {
                in_parts[i] = iovec{in_buffers[i], sizeof in_buffers[i]};
                in[i] = mmsghdr{};
                in[i].msg_hdr.msg_iov = &in_parts[i];
                in[i].msg_hdr.msg_iovlen = 1;
            }
            while (recvmmsg(fd, in, batch, MSG_DONTWAIT, nullptr) > 0) {
            }
        }
    }
    for (int fd : fds) {
        close(fd);
    }
}

double measure(responder* r, const settings& s, int cpu) {
    std::atomic<bool> stop{false};
    std::thread serving([&] {
        pin_to(cpu);
        r->run(stop);
    });
    std::atomic<bool> clients_stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < s.clients; ++i) {
        clients.emplace_back(client, i, s.sockets, r->port(), cpu, std::cref(clients_stop));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t before = r->echoed();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
    uint64_t after = r->echoed();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    clients_stop = true;
    for (std::thread& t : clients) {
        t.join();
    }
    stop = true;
    serving.join();
    return static_cast<double>(after - before) / elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        double value = std::atof(argv[i + 1]);
        if (name == "--seconds") {
            s.seconds = value;
        } else if (name == "--repeat") {
            s.repeat = std::max(1, static_cast<int>(value));
        } else if (name == "--clients") {
            s.clients = std::max(1, static_cast<int>(value));
        } else if (name == "--sockets") {
            s.sockets = std::max(1, static_cast<int>(value));
        } else if (name == "--cpu") {
            s.cpu = static_cast<int>(value);
        } else {
            std::fprintf(stderr, "usage: bench_echo_loop [--seconds S] [--repeat R] "
                                 "[--clients N] [--sockets K] [--cpu C]\n");
            return 2;
        }
    }
    int cpu = s.cpu >= 0 ? s.cpu : static_cast<int>(std::thread::hardware_concurrency()) - 1;
    std::string error;
    echo::net::start(&error);
    const std::vector<std::string> budget_off = {"--rate-limit", "0", "--byte-limit",  "0",
                                                 "--total-rate", "0", "--total-bytes", "0"};
    std::vector<std::string> all_off = budget_off;
    all_off.insert(all_off.end(), {"--loop-memory", "0", "--exchange-limit", "0", "--foreign-limit",
                                   "0", "--stamp-drift", "0"});
    struct row {
        const char* name;
        bool plain;
        std::vector<std::string> options;
        std::vector<double> rates;
    };
    std::vector<row> rows = {{"plain recvmmsg/sendmmsg loop", true, {}, {}},
                             {"sorvane-echo, budget off", false, budget_off, {}},
                             {"sorvane-echo, all off", false, all_off, {}},
                             {"sorvane-echo, defaults", false, {}, {}}};
    for (int r = 0; r < s.repeat; ++r) {
        for (row& each : rows) {
            std::unique_ptr<responder> under_test;
            if (each.plain) {
                under_test.reset(new plain_loop());
            } else {
                under_test.reset(new engine_responder(each.options));
            }
            each.rates.push_back(measure(under_test.get(), s, cpu));
        }
    }
    double plain = median(rows[0].rates);
    std::printf("| responder (CPU %d, %d clients x %d sockets, %g s x %d) | echoes/s (median) | "
                "x plain |\n|---|---:|---:|\n",
                cpu, s.clients, s.sockets, s.seconds, s.repeat);
    for (const row& each : rows) {
        double m = median(each.rates);
        std::printf("| %s | %.0f | %.3f |\n", each.name, m, plain > 0 ? m / plain : 0.0);
    }
    echo::net::stop();
    return 0;
}
