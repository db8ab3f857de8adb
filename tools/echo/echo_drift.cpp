#include "echo_drift.h"

namespace echo {

namespace {

// An anchor older than this is moved to the probe answered, so that the
// stamps' difference, read as a signed 32-bit count of microseconds
// (35 minutes either way), never wraps.
constexpr uint64_t anchor_age_us = 600000000;

uint64_t mixed(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdull;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ull;
    return value ^ (value >> 33);
}

uint64_t stream_key(const endpoint& source, const endpoint& local) {
    return mixed(source_key(source.address, source.port) ^
                 mixed(source_key(local.address, local.port) + 1));
}

} // namespace

stamp_drift::stamp_drift(uint64_t bound_us, uint64_t quiet_us, size_t max_streams)
    : bound_us_(bound_us), quiet_us_(quiet_us), streams_(bound_us > 0 ? max_streams : 1) {}

bool stamp_drift::allows(const endpoint& source, const endpoint& local, uint32_t stamp,
                         uint64_t now_us) {
    if (bound_us_ == 0) {
        return true;
    }
    stamp_anchor* s = streams_.find_or_add(stream_key(source, local), stamp_anchor{});
    // A new stream, or one quiet since its last echo: this probe is the anchor.
    // Quiet is counted from the last probe answered, so that refused ones
    // (a loop's, or forged ones made to look like the stream) keep no
    // anchor alive.
    if (!s->anchored || now_us < s->arrived_us || now_us - s->last_answered_us >= quiet_us_) {
        *s = stamp_anchor{stamp, now_us, now_us, true, false, false};
        return true;
    }
    const int64_t stamped = static_cast<int32_t>(stamp - s->stamp);
    const int64_t elapsed = static_cast<int64_t>(now_us - s->arrived_us);
    const int64_t drift = stamped - elapsed;
    if (static_cast<uint64_t>(drift < 0 ? -drift : drift) > bound_us_) {
        if (s->confirmed || s->replaced) {
            return false;
        }
        *s = stamp_anchor{stamp, now_us, now_us, true, false, true};
        return true;
    }
    s->confirmed = true;
    s->last_answered_us = now_us;
    if (now_us - s->arrived_us > anchor_age_us) {
        s->stamp = stamp;
        s->arrived_us = now_us;
    }
    return true;
}

} // namespace echo
