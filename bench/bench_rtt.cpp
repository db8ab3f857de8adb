// Round-trip time to one echo: the library's figure against a reference
// prober of our own that reads the kernel's receive stamp (SO_TIMESTAMPNS).
//
//   bench_rtt ADDRESS PORT [ROUNDS] [REPEAT]
//
// Per repetition: one sorvane() call of ROUNDS rounds (ROUNDS x 5 probes),
// then the same number of probes by the reference in three patterns:
//   ping-pong  send, wait, receive; the next probe 1 ms later
//   threaded   a sender thread sends every 1 ms while this thread waits for
//              replies
//   paced      the library's own pacing: two sender threads (timer slack
//              1 ns) that sleep 10 ms first; one sends ROUNDS rounds of
//              5 probes with 1 ms sleeps and a 5 ms sleep after each round,
//              the other finds no work and ends; this thread waits with a
//              10 ms limit, stamps when the wait returns, then receives
// Each reference reports the kernel-stamped RTT and the RTT stamped in user
// space when the wait returned. The paced pattern is also split by the idle
// time before the probe: 1 ms (probes 2-5 of a round) or the round pause
// (first probe of rounds 2..ROUNDS, ~6 ms after the last one; the first
// probe of a run follows the 10 ms start and counts only in the whole).
// All figures in microseconds.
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

int64_t realtime_ns() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleep_ms(long ms) {
    timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

// What a probe followed, carried in its second 8 bytes.
enum probe_gap : int64_t { GAP_NONE = 0, GAP_PROBE = 1, GAP_ROUND = 2 };

struct stamps {
    std::vector<double> kernel_us;
    std::vector<double> woken_us;
    std::vector<int64_t> gap;

    void append(const stamps& more) {
        kernel_us.insert(kernel_us.end(), more.kernel_us.begin(), more.kernel_us.end());
        woken_us.insert(woken_us.end(), more.woken_us.begin(), more.woken_us.end());
        gap.insert(gap.end(), more.gap.begin(), more.gap.end());
    }

    // The samples of probes that followed `wanted`.
    stamps after(int64_t wanted) const {
        stamps out;
        for (size_t i = 0; i < gap.size(); ++i) {
            if (gap[i] == wanted) {
                out.kernel_us.push_back(kernel_us[i]);
                out.woken_us.push_back(woken_us[i]);
                out.gap.push_back(gap[i]);
            }
        }
        return out;
    }
};

// Receives one reply; its send stamp is the first 8 bytes, its gap the next.
bool receive_reply(int sock, int64_t woken_ns, stamps* out) {
    int64_t payload[2] = {0, 0};
    iovec data = {payload, sizeof(payload)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if (recvmsg(sock, &message, MSG_DONTWAIT) < 16) {
        return false;
    }
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS) {
            timespec kernel;
            std::memcpy(&kernel, CMSG_DATA(item), sizeof(kernel));
            int64_t kernel_ns = static_cast<int64_t>(kernel.tv_sec) * 1000000000 + kernel.tv_nsec;
            out->kernel_us.push_back(static_cast<double>(kernel_ns - payload[0]) / 1000.0);
            out->woken_us.push_back(static_cast<double>(woken_ns - payload[0]) / 1000.0);
            out->gap.push_back(payload[1]);
            return true;
        }
    }
    return false;
}

int open_reference(const sockaddr_in& to) {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    return sock;
}

void send_stamped(int sock, int64_t gap = GAP_NONE) {
    int64_t payload[2] = {realtime_ns(), gap};
    send(sock, payload, sizeof(payload), 0);
}

// Waits for replies the way the library's collector does until `done` and
// 200 ms without a reply.
void collect(int sock, const std::atomic<bool>& done, stamps* out) {
    int64_t quiet_since = 0;
    for (;;) {
        pollfd watched = {sock, POLLIN, 0};
        int ready = poll(&watched, 1, 10);
        int64_t woken = realtime_ns();
        if (ready == 1) {
            receive_reply(sock, woken, out);
            quiet_since = woken;
        } else if (done.load() && woken - quiet_since > 200000000) {
            break;
        }
    }
}

stamps ping_pong(const sockaddr_in& to, int probes) {
    stamps out;
    int sock = open_reference(to);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (int i = 0; i < probes; ++i) {
        send_stamped(sock);
        pollfd watched = {sock, POLLIN, 0};
        if (poll(&watched, 1, 1000) == 1) {
            receive_reply(sock, realtime_ns(), &out);
        }
        sleep_ms(1);
    }
    close(sock);
    return out;
}

stamps threaded(const sockaddr_in& to, int probes) {
    stamps out;
    int sock = open_reference(to);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        for (int i = 0; i < probes; ++i) {
            send_stamped(sock);
            sleep_ms(1);
        }
        done.store(true);
    });
    collect(sock, done, &out);
    sender.join();
    close(sock);
    return out;
}

stamps paced(const sockaddr_in& to, int rounds) {
    const long round_pause_ms = 5;
    stamps out;
    int sock = open_reference(to);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        sleep_ms(2 * round_pause_ms);
        for (int round = 0; round < rounds; ++round) {
            for (int probe = 0; probe < 5; ++probe) {
                int64_t gap = probe != 0 ? GAP_PROBE : round != 0 ? GAP_ROUND : GAP_NONE;
                send_stamped(sock, gap);
                sleep_ms(1);
            }
            sleep_ms(round_pause_ms);
        }
        sleep_ms(round_pause_ms);
        done.store(true);
    });
    // The second sender: the queue is empty by the time it looks.
    std::thread idle([&] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        sleep_ms(2 * round_pause_ms);
    });
    collect(sock, done, &out);
    idle.join();
    sender.join();
    close(sock);
    return out;
}

double mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double value : values) {
        sum += value;
    }
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_rtt ADDRESS PORT [ROUNDS] [REPEAT]\n");
        return 2;
    }
    const char* address = argv[1];
    auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    int32_t rounds = argc > 3 ? std::atoi(argv[3]) : 20;
    int repeat = argc > 4 ? std::atoi(argv[4]) : 3;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(address);

    std::vector<double> library_us;
    stamps pp;
    stamps th;
    stamps pc;
    int failures = 0;
    for (int run = 0; run < repeat; ++run) {
        probe_result* result = sorvane(make_targets({address}, port), rounds, nullptr, nullptr);
        if (result == nullptr || result->results == nullptr || result->results->replies == 0) {
            ++failures;
        } else {
            library_us.push_back(result->results->mean_ms * 1000.0);
        }
        sorvanefree(result);
        pp.append(ping_pong(to, rounds * 5));
        th.append(threaded(to, rounds * 5));
        pc.append(paced(to, rounds));
    }
    if (failures != 0 || pp.kernel_us.empty() || th.kernel_us.empty() || pc.kernel_us.empty()) {
        std::fprintf(stderr, "no replies from %s:%u\n", address, static_cast<unsigned>(port));
        return 1;
    }
    std::printf("%-42s %8s %9s %8s\n", "measurement (us)", "samples", "mean", "median");
    std::printf("%-42s %8zu %9.2f %8s\n", "library mean_ms (mean of runs)", library_us.size(),
                mean(library_us), "-");
    auto line = [](const char* name, const std::vector<double>& values) {
        std::printf("%-42s %8zu %9.2f %8.2f\n", name, values.size(), mean(values),
                    values.empty() ? 0.0 : median(values));
    };
    stamps short_gap = pc.after(GAP_PROBE);
    stamps round_gap = pc.after(GAP_ROUND);
    line("reference ping-pong, kernel stamp", pp.kernel_us);
    line("reference ping-pong, after wait", pp.woken_us);
    line("reference threaded, kernel stamp", th.kernel_us);
    line("reference threaded, after wait", th.woken_us);
    line("reference paced, kernel stamp", pc.kernel_us);
    line("reference paced, after wait", pc.woken_us);
    line("reference paced after 1 ms, kernel stamp", short_gap.kernel_us);
    line("reference paced after 1 ms, after wait", short_gap.woken_us);
    line("reference paced after pause, kernel stamp", round_gap.kernel_us);
    line("reference paced after pause, after wait", round_gap.woken_us);
    std::printf("library bias over kernel stamp (ping-pong): %.2f us\n",
                mean(library_us) - mean(pp.kernel_us));
    std::printf("library bias over kernel stamp (threaded):  %.2f us\n",
                mean(library_us) - mean(th.kernel_us));
    std::printf("library bias over kernel stamp (paced):     %.2f us\n",
                mean(library_us) - mean(pc.kernel_us));
    return 0;
}
