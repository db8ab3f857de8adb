// Round-trip time to one echo: the library's figure against a reference
// prober of our own that reads the kernel's receive stamp (SO_TIMESTAMPNS).
//
//   bench_rtt ADDRESS PORT [ROUNDS] [REPEAT]
//
// Per repetition: one sorvane() call of ROUNDS rounds (ROUNDS x 5 probes),
// then the same number of probes by the reference in two patterns:
//   ping-pong  send, wait, receive; the next probe 1 ms later
//   threaded   the library's pattern: a sender thread sends every 1 ms while
//              this thread waits for replies
// Each reference reports the kernel-stamped RTT and the RTT stamped in user
// space when the wait returned. All figures in microseconds.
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

void sleep_1ms() {
    timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
}

struct stamps {
    std::vector<double> kernel_us;
    std::vector<double> woken_us;
};

// Receives one reply; its send stamp is the first 8 bytes.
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

void send_stamped(int sock) {
    int64_t payload[2] = {realtime_ns(), 0};
    send(sock, payload, sizeof(payload), 0);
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
        sleep_1ms();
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
            sleep_1ms();
        }
        done.store(true);
    });
    int64_t quiet_since = 0;
    for (;;) {
        pollfd watched = {sock, POLLIN, 0};
        int ready = poll(&watched, 1, 10);
        int64_t woken = realtime_ns();
        if (ready == 1) {
            receive_reply(sock, woken, &out);
            quiet_since = woken;
        } else if (done.load() && woken - quiet_since > 200000000) {
            break;
        }
    }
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
    int failures = 0;
    for (int run = 0; run < repeat; ++run) {
        probe_result* result = sorvane(make_targets({address}, port), rounds, nullptr, nullptr);
        if (result == nullptr || result->results == nullptr || result->results->replies == 0) {
            ++failures;
        } else {
            library_us.push_back(result->results->mean_ms * 1000.0);
        }
        sorvanefree(result);
        stamps a = ping_pong(to, rounds * 5);
        stamps b = threaded(to, rounds * 5);
        pp.kernel_us.insert(pp.kernel_us.end(), a.kernel_us.begin(), a.kernel_us.end());
        pp.woken_us.insert(pp.woken_us.end(), a.woken_us.begin(), a.woken_us.end());
        th.kernel_us.insert(th.kernel_us.end(), b.kernel_us.begin(), b.kernel_us.end());
        th.woken_us.insert(th.woken_us.end(), b.woken_us.begin(), b.woken_us.end());
    }
    if (failures != 0 || pp.kernel_us.empty() || th.kernel_us.empty()) {
        std::fprintf(stderr, "no replies from %s:%u\n", address, static_cast<unsigned>(port));
        return 1;
    }
    std::printf("%-34s %8s %9s %8s\n", "measurement (us)", "samples", "mean", "median");
    std::printf("%-34s %8zu %9.2f %8s\n", "library mean_ms (mean of runs)", library_us.size(),
                mean(library_us), "-");
    auto line = [](const char* name, const std::vector<double>& values) {
        std::printf("%-34s %8zu %9.2f %8.2f\n", name, values.size(), mean(values), median(values));
    };
    line("reference ping-pong, kernel stamp", pp.kernel_us);
    line("reference ping-pong, after wait", pp.woken_us);
    line("reference threaded, kernel stamp", th.kernel_us);
    line("reference threaded, after wait", th.woken_us);
    std::printf("library bias over kernel stamp (ping-pong): %.2f us\n",
                mean(library_us) - mean(pp.kernel_us));
    std::printf("library bias over kernel stamp (threaded):  %.2f us\n",
                mean(library_us) - mean(th.kernel_us));
    return 0;
}
