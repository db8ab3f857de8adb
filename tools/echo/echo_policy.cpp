/*
 * Decides which datagrams get an echo, how many each source gets, and when an echo leaves. The
 * parsers produce host-order addresses and masks for the allow-list check; the limiter, the
 * impairer and the queue each keep their own state and share none. Time arrives as a microsecond
 * argument, so results follow the values passed in. pop_due hands back one echo per call, so
 * draining means calling until false.
 */
#include "echo_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace echo {

bool operator==(const endpoint& a, const endpoint& b) {
    return a.address == b.address && a.port == b.port;
}

// *address is written only once the whole text has parsed, so a failure leaves it unchanged.
// Leading zeros stay decimal: "010" gives 10.
bool parse_ipv4(const std::string& text, uint32_t* address) {
    uint32_t value = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        size_t digits = 0;
        uint32_t octet = 0;
        // Reading up to four digits lets "1234" fail the length check below, while a longer run
        // cannot overflow octet.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            octet = octet * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || octet > 255) {
            return false;
        }
        value = (value << 8) | octet;
    }
    if (pos != text.size()) {
        return false;
    }
    *address = value;
    return true;
}

std::string format_ipv4(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 255u, (address >> 16) & 255u,
                  (address >> 8) & 255u, address & 255u);
    return text;
}

std::string format_endpoint(const endpoint& where) {
    return format_ipv4(where.address) + ":" + std::to_string(where.port);
}

bool parse_cidr(const std::string& text, cidr* block, std::string* error) {
    size_t slash = text.find('/');
    uint32_t address = 0;
    if (!parse_ipv4(text.substr(0, slash), &address)) {
        *error = "not an IPv4 address: " + text;
        return false;
    }
    unsigned bits = 32;
    if (slash != std::string::npos) {
        std::string length = text.substr(slash + 1);
        if (length.empty() || length.size() > 2 ||
            length.find_first_not_of("0123456789") != std::string::npos) {
            *error = "bad prefix length: " + text;
            return false;
        }
        bits = static_cast<unsigned>(std::stoul(length));
        if (bits > 32) {
            *error = "prefix length above 32: " + text;
            return false;
        }
    }
    uint32_t mask = bits == 0 ? 0u : 0xFFFFFFFFu << (32 - bits);
    if ((address & ~mask) != 0) {
        *error = "host bits set in " + text + " (did you mean " + format_ipv4(address & mask) +
                 "/" + std::to_string(bits) + "?)";
        return false;
    }
    block->network = address;
    block->mask = mask;
    return true;
}

// Relies on network having no host bits, which parse_cidr ensures; a block with some set would
// match no address.
bool cidr_contains(const cidr& block, uint32_t address) {
    return (address & block.mask) == block.network;
}

bool is_loop_port(uint16_t port) {
    switch (port) {
    case 0:  // no real sender
    case 7:  // echo
    case 9:  // discard
    case 13: // daytime
    case 17: // quote of the day
    case 19: // chargen
    case 37: // time
        return true;
    default:
        return false;
    }
}

bool source_allowed(const std::vector<cidr>& allow, uint32_t address) {
    if (allow.empty()) {
        return true;
    }
    return std::any_of(allow.begin(), allow.end(),
                       [address](const cidr& block) { return cidr_contains(block, address); });
}

// allow() takes a whole token, so a burst below 1 would never pay for one; hence the minimum.
// refill_us_ is the time from empty to full and reads burst_, which must stay declared before it:
// rate 10 and burst 20 give 2000000.
rate_limiter::rate_limiter(double rate_pps, double burst, size_t max_sources)
    : rate_pps_(rate_pps), burst_(std::max(burst, 1.0)),
      max_sources_(std::max<size_t>(max_sources, 1)),
      refill_us_(rate_pps > 0 ? static_cast<uint64_t>(std::ceil(burst_ / rate_pps * 1e6)) : 0) {}

void rate_limiter::forget_refilled(uint64_t now_us) {
    // After a sweep that left the table full, no scan is useful until the earliest refill; traffic
    // meanwhile only moves last_us, and so that time, later. Zero lets the next call scan at once.
    if (now_us < next_sweep_us_) {
        return;
    }
    uint64_t earliest = UINT64_MAX;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        // refill_us_ assumes an empty bucket, so one with tokens left may be kept longer than
        // needed, but none is dropped before it is full.
        uint64_t full_at = it->second.last_us + refill_us_;
        if (full_at <= now_us) {
            it = buckets_.erase(it);
        } else {
            earliest = std::min(earliest, full_at);
            ++it;
        }
    }
    // Nothing can be forgotten before the first bucket refills.
    next_sweep_us_ = buckets_.size() < max_sources_ ? 0 : earliest;
}

bool rate_limiter::allow(uint32_t source, uint64_t now_us) {
    if (rate_pps_ <= 0) {
        return true;
    }
    auto found = buckets_.find(source);
    if (found == buckets_.end()) {
        if (buckets_.size() >= max_sources_) {
            forget_refilled(now_us);
            if (buckets_.size() >= max_sources_) {
                return false;
            }
        }
        buckets_.emplace(source, bucket{burst_ - 1.0, now_us});
        return true;
    }
    bucket& b = found->second;
    // Fractions add up even across refused calls: at 10 per second, 50 ms adds 0.5. A time not
    // past last_us adds nothing and keeps the stamp, so no interval is credited twice.
    if (now_us > b.last_us) {
        double elapsed_s = static_cast<double>(now_us - b.last_us) / 1e6;
        b.tokens = std::min(burst_, b.tokens + elapsed_s * rate_pps_);
        b.last_us = now_us;
    }
    if (b.tokens < 1.0) {
        return false;
    }
    b.tokens -= 1.0;
    return true;
}

bool impaired(const impairment& imp) {
    return imp.delay_ms > 0 || imp.jitter_ms > 0 || imp.loss_percent > 0 ||
           imp.duplicate_percent > 0;
}

std::string describe(const impairment& imp) {
    if (!impaired(imp)) {
        return "no impairment";
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "IMPAIRED: delay %g ms, jitter %g ms, loss %g %%, duplicate %g %%", imp.delay_ms,
                  imp.jitter_ms, imp.loss_percent, imp.duplicate_percent);
    return text;
}

// The two ends return without drawing, so a percentage of 0 or 100 leaves the generator's sequence
// untouched for the other draws.
bool impairer::chance(double percent) {
    if (percent <= 0) {
        return false;
    }
    if (percent >= 100) {
        return true;
    }
    std::uniform_real_distribution<double> draw(0.0, 100.0);
    return draw(rng_) < percent;
}

bool impairer::lose(const impairment& imp) {
    return chance(imp.loss_percent);
}

bool impairer::duplicate(const impairment& imp) {
    return chance(imp.duplicate_percent);
}

uint64_t impairer::delay_us(const impairment& imp) {
    double ms = imp.delay_ms;
    if (imp.jitter_ms > 0) {
        std::uniform_real_distribution<double> draw(-imp.jitter_ms, imp.jitter_ms);
        ms += draw(rng_);
    }
    // Jitter above the delay can draw below zero: delay 10 and jitter 30 span -20 to 40, so about
    // a third of echoes get no delay.
    if (ms <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(std::llround(ms * 1000.0));
}

bool due_queue::push(pending_echo echo) {
    if (heap_.size() >= max_entries_ || bytes_ + echo.payload.size() > max_bytes_) {
        return false;
    }
    // The size is counted before the move takes the payload away. sequence is set here, whatever
    // the caller put in it, so equal due times leave in push order.
    bytes_ += echo.payload.size();
    echo.sequence = next_sequence_++;
    heap_.push(std::move(echo));
    return true;
}

uint64_t due_queue::next_due_us() const {
    return heap_.empty() ? UINT64_MAX : heap_.top().due_us;
}

bool due_queue::pop_due(uint64_t now_us, pending_echo* echo) {
    if (heap_.empty() || heap_.top().due_us > now_us) {
        return false;
    }
    // top() is const; the payload is moved out before the entry is dropped.
    *echo = std::move(const_cast<pending_echo&>(heap_.top()));
    // The move only copies due_us and sequence, so the old entry still compares correctly while
    // pop() reorders the heap.
    heap_.pop();
    bytes_ -= echo->payload.size();
    return true;
}

std::string format_counters(const counters& c) {
    // "dropped:" is part of the first drop counter's label, so moving that row moves the heading
    // too.
    const std::pair<const char*, uint64_t> fields[] = {
        {"received", c.received},
        {"echoed", c.echoed},
        {"duplicated", c.duplicated},
        {"dropped: loop-port", c.loop_port},
        {"not-allowed", c.not_allowed},
        {"rate-limited", c.rate_limited},
        {"impairment-loss", c.impairment_loss},
        {"queue-full", c.queue_full},
        {"truncated", c.truncated},
        {"receive-errors", c.receive_errors},
        {"send-errors", c.send_errors},
    };
    std::string text;
    for (const auto& field : fields) {
        if (!text.empty()) {
            text += ' ';
        }
        text += field.first;
        text += ' ';
        text += std::to_string(field.second);
    }
    return text;
}

} // namespace echo
