/*
 * Limits echoes with token buckets, checked from the narrowest to the widest: the source, its
 * address, then the whole process. charge refills and tests the bucket of each limit that is on,
 * returns at the first one too low, and takes tokens only after the last test has passed. A
 * refused echo therefore costs no tokens at any level, though it still counts as a sighting of its
 * source.
 */
#include "decision/echo_budget.h"

#include <algorithm>

namespace echo {

namespace {

// A tenth of a second at the rate, and never less than one largest echo.
double burst_for(double per_s, size_t largest) {
    // At 1,000,000 bytes a second the burst is 100,000; at 5,000 a tenth is only 500, so a largest
    // echo of 1,500 sets it instead.
    return std::max(per_s / 10, static_cast<double>(largest));
}

} // namespace

// 20 bytes of IPv4 header without options and 8 of UDP: a payload of 100 counts as 128.
size_t wire_bytes(size_t payload) {
    return payload + 28;
}

size_t wire_bytes(size_t payload, const ip_address& peer) {
    return wire_bytes(payload) + (is_ipv4(peer) ? 0 : ipv6_header_extra);
}

reflection_budget::reflection_budget(const budget_limits& limits)
    : limits_(limits),
      source_byte_burst_(
          burst_for(limits.source_bytes_per_s, limits.largest_datagram_bytes + ipv6_header_extra)),
      address_byte_burst_(burst_for(limits.source_bytes_per_s * address_byte_share / 2,
                                    limits.largest_datagram_bytes + ipv6_header_extra)),
      total_datagram_burst_(std::max(limits.total_datagrams_per_s / 10, 1.0)),
      total_byte_burst_(
          burst_for(limits.total_bytes_per_s, limits.largest_datagram_bytes + ipv6_header_extra)),
      sources_(limits.max_sources), addresses_(limits.max_sources) {
    // charge wants a whole token for each datagram, so a bucket that held less than 1 would refuse
    // its source for ever.
    limits_.source_datagram_burst = std::max(limits.source_datagram_burst, 1.0);
    total_datagrams_.tokens = total_datagram_burst_;
    total_bytes_.tokens = total_byte_burst_;
}

drop_reason reflection_budget::charge(const endpoint& source, size_t bytes, uint64_t now_us) {
    const double size = static_cast<double>(bytes);
    const double datagram_rate = limits_.source_datagrams_per_s;
    const double byte_rate = limits_.source_bytes_per_s;
    source_buckets* per_source = nullptr;
    address_buckets* per_address = nullptr;
    token_bucket* address_half = nullptr;
    bool regular = false;
    // Either source limit needs the entry: the byte check below uses per_source without a null
    // test, relying on byte_rate > 0 having filled it here.
    if (datagram_rate > 0 || byte_rate > 0) {
        per_source = sources_.find_or_add(
            source, source_buckets{token_bucket{limits_.source_datagram_burst, now_us},
                                   token_bucket{source_byte_burst_, now_us}, 0, 0});
        // Judged before last_us is overwritten below. The comparison with last_us comes first
        // because the unsigned subtraction would wrap if the clock stepped back.
        regular = per_source->seen > 0 && now_us >= per_source->last_us &&
                  now_us - per_source->last_us <= regular_gap_us;
        ++per_source->seen;
        per_source->last_us = now_us;
        if (datagram_rate > 0) {
            refill(&per_source->datagrams, datagram_rate, limits_.source_datagram_burst, now_us);
            if (per_source->datagrams.tokens < 1) {
                return drop_reason::source_rate;
            }
        }
    }
    if (byte_rate > 0) {
        refill(&per_source->bytes, byte_rate, source_byte_burst_, now_us);
        if (per_source->bytes.tokens < size) {
            return drop_reason::source_bytes;
        }
        per_address =
            addresses_.find_or_add(address_key(source.address, limits_.ipv6_prefix_bits),
                                   address_buckets{token_bucket{address_byte_burst_, now_us},
                                                   token_bucket{address_byte_burst_, now_us}});
        const double half_rate = byte_rate * address_byte_share / 2;
        refill(&per_address->regular, half_rate, address_byte_burst_, now_us);
        refill(&per_address->shared, half_rate, address_byte_burst_, now_us);
        // A regular source falls back on the shared half when its own is too low; others get the
        // shared half alone. With 1,000 bytes a second per source, each half refills at 2,000.
        address_half = regular && per_address->regular.tokens >= size ? &per_address->regular
                                                                      : &per_address->shared;
        if (address_half->tokens < size) {
            return drop_reason::address_bytes;
        }
    }
    if (limits_.total_datagrams_per_s > 0) {
        refill(&total_datagrams_, limits_.total_datagrams_per_s, total_datagram_burst_, now_us);
        if (total_datagrams_.tokens < 1) {
            return drop_reason::total_rate;
        }
    }
    if (limits_.total_bytes_per_s > 0) {
        refill(&total_bytes_, limits_.total_bytes_per_s, total_byte_burst_, now_us);
        if (total_bytes_.tokens < size) {
            return drop_reason::total_bytes;
        }
    }
    // Every check has passed. A bucket whose limit is off is charged too, but no check above reads
    // it.
    if (per_source != nullptr) {
        per_source->datagrams.tokens -= 1;
        per_source->bytes.tokens -= size;
    }
    if (address_half != nullptr) {
        address_half->tokens -= size;
    }
    total_datagrams_.tokens -= 1;
    total_bytes_.tokens -= size;
    return drop_reason::none;
}

} // namespace echo
