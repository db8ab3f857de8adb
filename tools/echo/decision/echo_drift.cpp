#include "decision/echo_drift.h"

namespace echo {

namespace {

// (the stamp's advance − the time's advance) since the clock's anchor, in
// microseconds; the anchor is never more than anchor_age_us plus a quiet
// period old, so the signed 32-bit difference does not wrap.
uint64_t drift_from(const stamp_clock& clock, uint32_t stamp, uint64_t now_us) {
    const int64_t stamped = static_cast<int32_t>(stamp - clock.stamp);
    const int64_t drift = stamped - static_cast<int64_t>(now_us - clock.arrived_us);
    return static_cast<uint64_t>(drift < 0 ? -drift : drift);
}

// Where a new clock goes: a free slot, else the one touched least recently
// (begun or agreed with). A prober touches its own clock at every probe, so
// it is pushed out only by more forged clocks between two of its probes
// than the stream has slots.
stamp_clock* slot_for(stamp_stream* s) {
    stamp_clock* best = &s->clocks[0];
    for (stamp_clock& c : s->clocks) {
        if (c.state == clock_state::free) {
            return &c;
        }
        if (c.last_us < best->last_us) {
            best = &c;
        }
    }
    return best;
}

} // namespace

stamp_drift::stamp_drift(uint64_t bound_us, uint64_t quiet_us, size_t max_streams)
    : bound_us_(bound_us), quiet_us_(quiet_us), streams_(bound_us > 0 ? max_streams : 1) {}

bool stamp_drift::allows(const endpoint& source, const endpoint& local, uint32_t stamp,
                         uint64_t now_us) {
    if (bound_us_ == 0) {
        return true;
    }
    stamp_stream* s = streams_.find_or_add(stream_id{source, local}, stamp_stream{});
    // Forget the clocks gone quiet (and any from a clock that went backwards).
    bool any_left = false;
    for (stamp_clock& c : s->clocks) {
        if (c.state != clock_state::free &&
            (now_us < c.arrived_us || now_us - c.last_us >= quiet_us_)) {
            c = stamp_clock{};
        }
        any_left = any_left || c.state != clock_state::free;
    }
    if (!any_left) {
        s->new_clocks_answered = 0;
    }
    // Keeping time with any clock: answered.
    for (stamp_clock& c : s->clocks) {
        if (c.state != clock_state::free && drift_from(c, stamp, now_us) <= bound_us_) {
            if (c.state != clock_state::confirmed) {
                s->new_clocks_answered = 0; // a trial came true
            }
            c.state = clock_state::confirmed;
            c.last_us = now_us;
            if (now_us - c.arrived_us > anchor_age_us) {
                // The same line, anchored now.
                c.stamp += static_cast<uint32_t>(now_us - c.arrived_us);
                c.arrived_us = now_us;
            }
            return true;
        }
    }
    // Just past the bound of one: a loop's return falling behind.
    for (const stamp_clock& c : s->clocks) {
        if (c.state != clock_state::free && drift_from(c, stamp, now_us) <= bound_us_ + quiet_us_) {
            return false;
        }
    }
    // A new clock: tried, unless two have been since a trial last came true.
    const bool answered = s->new_clocks_answered < max_new_clocks_answered;
    s->new_clocks_answered += answered ? 1 : 0;
    *slot_for(s) = stamp_clock{stamp, now_us, now_us, clock_state::trial};
    return answered;
}

} // namespace echo
