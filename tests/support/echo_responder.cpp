// The test echo responder. It stays apart from sorvane-echo (tools/echo)
// for two reasons: its impairments are ones a deployable responder must not
// have (cut, lengthened or altered echoes, replies from another port, drops
// of every k-th datagram, counters read in process), and in the Windows test
// binaries it must answer from 127.0.0.2, 127.0.0.3 ... under Wine, which a
// Windows Sockets responder cannot (see echo_socket_win32.cpp).
#include "echo_responder.h"

#include "echo_socket.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// Longer than any datagram the tests send, so nothing arrives cut short.
const int RECEIVE_BUFFER = 64;

// How long one wait for a datagram may last when nothing is scheduled; bounds
// how late the thread notices stop().
const int64_t IDLE_WAIT_US = 2000;

typedef std::chrono::steady_clock echo_clock;

// Dotted IPv4 text to four bytes in wire order; false for anything else.
bool parse_dotted(const std::string& text, uint8_t bytes[4]) {
    unsigned parts[4];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &tail) != 4) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (parts[i] > 255) {
            return false;
        }
        bytes[i] = static_cast<uint8_t>(parts[i]);
    }
    return true;
}

// Advances the caller's state in place, so the same seed gives the same sequence. The result is
// never zero.
uint32_t next_random(uint32_t* state) {
    // xorshift32; a zero state would stay zero.
    uint32_t x = *state == 0 ? 0x9E3779B9u : *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

// A reply that is already shaped and waits in serve() for its due time.
struct scheduled_echo {
    echo_clock::time_point due;
    echo_address to;
    std::vector<uint8_t> bytes;
};

// Works on a copy of the datagram. One too short for the chosen change is returned as it came,
// except that long12 still appends its tail.
std::vector<uint8_t> shape_echo(const echo_behaviour& behaviour, const uint8_t* data, int length) {
    std::vector<uint8_t> echo(data, data + length);
    switch (behaviour.shape) {
    case echo_shape::unchanged:
        break;
    case echo_shape::short7:
        if (echo.size() > 7) {
            echo.resize(7);
        }
        break;
    case echo_shape::long12:
        // Cutting to 8 first makes every datagram of 8 bytes or more come out at exactly 12; a
        // 3-byte one becomes 7.
        if (echo.size() > 8) {
            echo.resize(8);
        }
        echo.insert(echo.end(), {0xA5, 0x5A, 0xC3, 0x3C});
        break;
    case echo_shape::altered_magic:
        if (!echo.empty()) {
            echo[0] = static_cast<uint8_t>(echo[0] ^ 0xFF);
        }
        break;
    case echo_shape::altered_stamp:
        if (echo.size() >= 8) {
            // The stamp is handled as little-endian whatever the host. Subtraction wraps modulo
            // 2^32: a stamp of 5 shifted by 10 becomes 4294967291, stored as FB FF FF FF.
            uint32_t stamp = static_cast<uint32_t>(echo[4]) | static_cast<uint32_t>(echo[5]) << 8 |
                             static_cast<uint32_t>(echo[6]) << 16 |
                             static_cast<uint32_t>(echo[7]) << 24;
            stamp -= behaviour.stamp_shift_us;
            for (int i = 0; i < 4; ++i) {
                echo[4 + i] = static_cast<uint8_t>(stamp >> (8 * i));
            }
        }
        break;
    }
    return echo;
}

} // namespace

// On success the caller owns the socket and must close it, and the port has been read back from
// the bound socket. On failure it returns NO_ECHO_SOCKET with the reason in failure, and no socket
// stays open.
uintptr_t open_bound(const std::string& address, uint16_t* port, std::string* failure) {
    const echo_socket_backend& sockets = echo_sockets();
    echo_address local = {};
    uint8_t bytes[4];
    if (!parse_dotted(address, bytes)) {
        *failure = "not a dotted IPv4 address: " + address;
        return NO_ECHO_SOCKET;
    }
    std::memcpy(&local.address, bytes, 4);
    uintptr_t sock = sockets.open();
    if (sock == NO_ECHO_SOCKET) {
        *failure = "no UDP socket";
        return NO_ECHO_SOCKET;
    }
    if (!sockets.bind(sock, local) || !sockets.local_port(sock, port)) {
        *failure = "cannot bind " + address;
        sockets.close(sock);
        return NO_ECHO_SOCKET;
    }
    return sock;
}

// Resets the caller's variable after closing, so a second call on it does nothing.
void close_bound(uintptr_t* sock) {
    if (*sock != NO_ECHO_SOCKET) {
        echo_sockets().close(*sock);
        *sock = NO_ECHO_SOCKET;
    }
}

// Each failing step leaves its reason in failure_ and returns before the thread starts. Whatever
// was opened by then is released by stop(), which the destructor calls.
echo_responder::echo_responder(const std::string& address, echo_behaviour behaviour)
    : address_(address), behaviour_(behaviour), socket_(NO_ECHO_SOCKET),
      reply_socket_(NO_ECHO_SOCKET) {
    if (!echo_sockets().start()) {
        failure_ = "socket layer did not start";
        return;
    }
    // Set only once start() has succeeded, so that stop() balances exactly that one call.
    net_started_ = true;
    socket_ = open_bound(address_, &port_, &failure_);
    if (socket_ == NO_ECHO_SOCKET) {
        return;
    }
    reply_port_ = port_;
    if (behaviour_.other_port) {
        reply_socket_ = open_bound(address_, &reply_port_, &failure_);
        if (reply_socket_ == NO_ECHO_SOCKET) {
            return;
        }
    }
    // Started last, because serve() uses the sockets and the behaviour without a lock.
    thread_ = std::thread(&echo_responder::serve, this);
}

echo_responder::~echo_responder() {
    stop();
}

// The order matters: the thread is joined before its sockets are closed, and the socket layer
// stops after both. Repeating the call is harmless, since each step first checks whether there is
// anything left to release.
void echo_responder::stop() {
    stopping_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    close_bound(&socket_);
    close_bound(&reply_socket_);
    if (net_started_) {
        echo_sockets().stop();
        net_started_ = false;
    }
}

// Each pass sends the echoes that are due, waits briefly for a datagram, then drops, answers or
// queues it. All sending happens on this one thread, and echoes still queued when stop() is
// noticed are discarded.
void echo_responder::serve() {
    const echo_socket_backend& sockets = echo_sockets();
    const uintptr_t out = reply_socket_ != NO_ECHO_SOCKET ? reply_socket_ : socket_;
    const auto delay = std::chrono::milliseconds(behaviour_.delay_ms);
    std::deque<scheduled_echo> scheduled; // in order of due time: the delay is constant
    uint32_t random_state = behaviour_.drop_seed;
    uint32_t count = 0;

    auto send_echo = [&](const scheduled_echo& echo) {
        int copies = behaviour_.duplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            if (sockets.send(out, echo.bytes.data(), static_cast<int>(echo.bytes.size()),
                             echo.to)) {
                sent_.fetch_add(1);
            }
        }
    };

    while (!stopping_.load()) {
        echo_clock::time_point now = echo_clock::now();
        while (!scheduled.empty() && scheduled.front().due <= now) {
            send_echo(scheduled.front());
            scheduled.pop_front();
        }

        int64_t wait_us = IDLE_WAIT_US;
        if (!scheduled.empty()) {
            // The cast truncates to whole microseconds, so one is added to keep the wait from
            // ending just before the echo is due. With 700 us left the wait is 701; with 5000 left
            // it stays at IDLE_WAIT_US, so that stop() is still noticed.
            int64_t until_due =
                std::chrono::duration_cast<std::chrono::microseconds>(scheduled.front().due - now)
                    .count() +
                1;
            if (until_due < wait_us) {
                wait_us = until_due;
            }
        }
        int ready = sockets.wait_readable(socket_, wait_us);
        if (ready < 0) {
            break;
        }
        if (ready == 0) {
            continue;
        }
        // Taken before the datagram is read, so the delay runs from arrival and not from the end
        // of processing.
        echo_clock::time_point arrived = echo_clock::now();
        uint8_t data[RECEIVE_BUFFER];
        echo_address from = {};
        int length = sockets.receive(socket_, data, sizeof(data), &from);
        if (length < 0) {
            continue; // e.g. a port-unreachable report on Windows
        }
        // Counted before the drop decision, so received_ includes the datagrams that are dropped.
        received_.fetch_add(1);
        ++count;
        if (behaviour_.record_stamps && length >= 8) {
            uint32_t stamp = 0;
            std::memcpy(&stamp, data + 4, sizeof stamp);
            received_stamps_.push_back(stamp);
        }

        // The generator advances for every datagram, so the fraction dropped
        // does not depend on drop_every.
        double draw = static_cast<double>(next_random(&random_state)) / 4294967296.0;
        // With drop_every at 3, datagrams 3, 6, 9 and so on are lost. The draw lies strictly
        // between 0 and 1, so a fraction of 0 drops nothing and a fraction of 1 drops everything.
        bool drop = (behaviour_.drop_every != 0 && count % behaviour_.drop_every == 0) ||
                    draw < behaviour_.drop_fraction;
        if (drop) {
            dropped_.fetch_add(1);
            continue;
        }
        scheduled_echo echo{arrived + delay, from, shape_echo(behaviour_, data, length)};
        // Without a delay the echo skips the queue and leaves in the same pass.
        if (behaviour_.delay_ms == 0) {
            send_echo(echo);
        } else {
            scheduled.push_back(std::move(echo));
        }
    }
}

// Finds a port by binding a socket, reading the port it got and closing it again, so nothing
// listens there unless another socket takes it later. Returns 0 when the socket layer or the bind
// fails.
uint16_t closed_udp_port(const std::string& address) {
    const echo_socket_backend& sockets = echo_sockets();
    if (!sockets.start()) {
        return 0;
    }
    uint16_t port = 0;
    std::string failure;
    uintptr_t sock = open_bound(address, &port, &failure);
    if (sock == NO_ECHO_SOCKET) {
        port = 0;
    } else {
        sockets.close(sock);
    }
    sockets.stop();
    return port;
}

uint32_t ipv4_network_order(const std::string& address) {
    uint8_t bytes[4];
    if (!parse_dotted(address, bytes)) {
        return 0xFFFFFFFFu;
    }
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}
