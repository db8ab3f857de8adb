// What the responder decides about each datagram: whom it answers, how often,
// and the impairments a listener adds. No system headers: the event loop and
// the tests share it on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace echo {

// IPv4 addresses are in host byte order throughout the tool; only the
// socket layer converts.
struct endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

bool operator==(const endpoint& a, const endpoint& b);

// Strict dotted quad: four decimal parts 0..255, nothing else.
bool parse_ipv4(const std::string& text, uint32_t* address);
std::string format_ipv4(uint32_t address);
std::string format_endpoint(const endpoint& where);

struct cidr {
    uint32_t network = 0;
    uint32_t mask = 0;
};

// "A.B.C.D/N" or a bare address (/32). Host bits set in the address are an
// error: "10.0.0.1/8" is more likely a typo than an intent.
bool parse_cidr(const std::string& text, cidr* block, std::string* error);
bool cidr_contains(const cidr& block, uint32_t address);

// Sources that answer any datagram (or never answer, but are bounced to by
// spoofers): echoing to them risks an endless loop between two services.
// Port 0 cannot be a real sender.
bool is_loop_port(uint16_t port);

// An empty list answers everyone.
bool source_allowed(const std::vector<cidr>& allow, uint32_t address);

// One token bucket per source address, in a table of bounded size. A source
// seen for the first time starts with a full bucket. When the table is full,
// sources whose buckets have refilled (and so are indistinguishable from new
// ones) are forgotten; if none has, the new source is refused until one
// does, so a flood of spoofed sources cannot grow the table or the output.
class rate_limiter {
  public:
    // rate_pps 0 turns limiting off.
    rate_limiter(double rate_pps, double burst, size_t max_sources);
    bool allow(uint32_t source, uint64_t now_us);
    size_t sources() const {
        return buckets_.size();
    }

  private:
    struct bucket {
        double tokens;
        uint64_t last_us;
    };
    void forget_refilled(uint64_t now_us);

    double rate_pps_;
    double burst_;
    size_t max_sources_;
    uint64_t refill_us_;
    uint64_t next_sweep_us_ = 0;
    std::unordered_map<uint32_t, bucket> buckets_;
};

// Impairments of one listener, for demos and tests.
struct impairment {
    double delay_ms = 0;
    double jitter_ms = 0;
    double loss_percent = 0;
    double duplicate_percent = 0;
};

bool impaired(const impairment& imp);
std::string describe(const impairment& imp);

class impairer {
  public:
    explicit impairer(uint64_t seed) : rng_(seed) {}
    bool lose(const impairment& imp);
    bool duplicate(const impairment& imp);
    // delay ± jitter, uniformly, never below zero.
    uint64_t delay_us(const impairment& imp);

  private:
    bool chance(double percent);
    std::mt19937_64 rng_;
};

// Echoes waiting for their due time, earliest first, in arrival order among
// equal times. Bounded in entries and in bytes held.
struct pending_echo {
    uint64_t due_us = 0;
    uint64_t sequence = 0;
    size_t listener = 0;
    endpoint to;
    endpoint from;
    std::vector<uint8_t> payload;
};

class due_queue {
  public:
    due_queue(size_t max_entries, size_t max_bytes)
        : max_entries_(max_entries), max_bytes_(max_bytes) {}
    // False (and nothing queued) when the queue is full.
    bool push(pending_echo echo);
    bool empty() const {
        return heap_.empty();
    }
    size_t size() const {
        return heap_.size();
    }
    uint64_t next_due_us() const;
    // Removes and returns the earliest echo if it is due at now_us.
    bool pop_due(uint64_t now_us, pending_echo* echo);

  private:
    struct later {
        bool operator()(const pending_echo& a, const pending_echo& b) const {
            return a.due_us != b.due_us ? a.due_us > b.due_us : a.sequence > b.sequence;
        }
    };
    size_t max_entries_;
    size_t max_bytes_;
    size_t bytes_ = 0;
    uint64_t next_sequence_ = 0;
    std::priority_queue<pending_echo, std::vector<pending_echo>, later> heap_;
};

// What happened to the datagrams, for the exit and interval reports.
struct counters {
    uint64_t received = 0;
    uint64_t echoed = 0;     // datagrams sent, duplicates included
    uint64_t duplicated = 0; // extra copies sent by the duplicate impairment
    uint64_t loop_port = 0;
    uint64_t not_allowed = 0;
    uint64_t rate_limited = 0;
    uint64_t impairment_loss = 0;
    uint64_t queue_full = 0;
    uint64_t truncated = 0;
    uint64_t receive_errors = 0;
    uint64_t send_errors = 0;
};

std::string format_counters(const counters& c);

} // namespace echo
