/*
 * Serves a bound UDP socket from a background thread and answers each probe of at least 8 bytes
 * with an echo that the configured behaviour may falsify, multiply or send from a second socket.
 * The constructor opens the sockets and starts the thread last. Replies go through a queue local
 * to that thread, which holds them until their delay has passed and then sends them in small
 * groups. Stopping joins the thread before the sockets close, which also makes the recorded stamps
 * ready to read.
 */
#include "hostile_peer.h"

#include "echo_responder.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

namespace {

typedef std::chrono::steady_clock peer_clock;

struct pending_echo {
    peer_clock::time_point due;
    uintptr_t from;
    std::vector<uint8_t> bytes;
};

uint32_t load_le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void store_le32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Xorshift step: a nonzero state never becomes zero, while zero would repeat forever. The caller's
// fixed nonzero seed gives the same stamps in every run.
uint32_t next_random(uint32_t* state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

// Bursts leave in groups of ten a millisecond apart, so that the probe
// socket's receive buffer never overflows and drops an honest echo: what is
// tested is the library's handling of the excess, not the kernel's.
const int BURST_GROUP = 10;

} // namespace

// If either socket fails to open, no thread starts; the destructor still undoes a successful
// network start.
hostile_peer::hostile_peer(const std::string& address, hostile_behaviour behaviour)
    : behaviour_(std::move(behaviour)) {
    net_started_ = echo_sockets().start();
    socket_ = open_bound(address, &port_, &failure_);
    if (socket_ == NO_ECHO_SOCKET) {
        return;
    }
    if (!behaviour_.reply_from.empty()) {
        uint16_t other_port = 0;
        other_socket_ = open_bound(behaviour_.reply_from, &other_port, &failure_);
        if (other_socket_ == NO_ECHO_SOCKET) {
            return;
        }
    }
    thread_ = std::thread([this] { serve(); });
}

hostile_peer::~hostile_peer() {
    stop();
    if (net_started_) {
        echo_sockets().stop();
    }
}

// The join must precede the closes, since the thread may still be using either socket. Echoes
// still queued are dropped.
void hostile_peer::stop() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    close_bound(&socket_);
    close_bound(&other_socket_);
}

void hostile_peer::serve() {
    std::deque<pending_echo> pending;
    uint32_t random_state = 0x2545F491u;
    const echo_socket_backend& sockets = echo_sockets();
    echo_address prober = {};
    while (!stopping_) {
        if (sockets.wait_readable(socket_, 1000) == 1) {
            uint8_t probe[64];
            int length = sockets.receive(socket_, probe, sizeof(probe), &prober);
            if (length >= 8) {
                // Shorter datagrams are neither counted nor answered, so they cannot use up the
                // first-probe trigger for bursts.
                bool first = received_++ == 0;
                uint32_t stamp = 0;
                std::memcpy(&stamp, probe + 4, sizeof stamp);
                received_stamps_.push_back(stamp);
                std::vector<uint8_t> echo(probe, probe + 8);
                uintptr_t from = socket_;
                int copies = 1;
                switch (behaviour_.act) {
                case hostile_act::shift_stamp:
                    // Unsigned wraparound handles negative shifts: -1000000 becomes 4293967296, so
                    // a stamp of 1500000 comes back as 500000.
                    store_le32(&echo[4], load_le32(&echo[4]) +
                                             static_cast<uint32_t>(behaviour_.stamp_shift_us));
                    break;
                case hostile_act::random_stamp:
                    store_le32(&echo[4], next_random(&random_state));
                    break;
                case hostile_act::resize:
                    // From the 8 bytes kept, length 9 adds one zero and length 7 cuts the last
                    // stamp byte.
                    echo.resize(static_cast<size_t>(behaviour_.echo_length), 0);
                    break;
                case hostile_act::duplicate_burst:
                    // With burst 100 the first probe gets 101 echoes, later ones a single echo.
                    copies += first ? behaviour_.burst : 0;
                    break;
                case hostile_act::other_address:
                    from = other_socket_;
                    break;
                case hostile_act::junk_burst:
                case hostile_act::stranger_flood:
                    break;
                }
                auto due = peer_clock::now() + std::chrono::milliseconds(behaviour_.delay_ms);
                for (int i = 0; i < copies; ++i) {
                    pending.push_back({due, from, echo});
                }
                if (first && behaviour_.act == hostile_act::junk_burst) {
                    for (int i = 0; i < behaviour_.burst; ++i) {
                        pending.push_back({due, socket_, {static_cast<uint8_t>(i)}});
                    }
                }
                if (first && behaviour_.act == hostile_act::stranger_flood) {
                    std::vector<uint8_t> flood = echo;
                    if (!behaviour_.flood_with_magic) {
                        flood = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5};
                    }
                    for (int i = 0; i < behaviour_.burst; ++i) {
                        pending.push_back({due, other_socket_, flood});
                    }
                }
            }
        }
        int sent_in_group = 0;
        // One delay applies to all entries, so the queue is in due order and checking the front
        // suffices. A burst of 101 needs at least 11 passes, with a wait on the socket between
        // them.
        while (!pending.empty() && pending.front().due <= peer_clock::now() &&
               sent_in_group < BURST_GROUP) {
            const pending_echo& next = pending.front();
            // Replies go to the sender of the latest datagram, not to one stored per echo, so this
            // peer suits one probing socket at a time.
            sockets.send(next.from, next.bytes.data(), static_cast<int>(next.bytes.size()), prober);
            pending.pop_front();
            ++sent_in_group;
        }
    }
}
