/*
 * Each source has one entry with the start of its exchange, its last datagram and the end of its
 * pause, and allows() updates it on every call.
 */
#include "decision/echo_exchange.h"

namespace echo {

exchange_limit::exchange_limit(uint64_t lifetime_us, uint64_t pause_us, size_t max_sources)
    : lifetime_us_(lifetime_us), pause_us_(pause_us), sources_(lifetime_us > 0 ? max_sources : 1) {}

bool exchange_limit::allows(const endpoint& source, uint64_t now_us) {
    if (lifetime_us_ == 0) {
        return true;
    }
    exchange_state* s = sources_.find_or_add(source, exchange_state{now_us, now_us, 0});
    if (s->held_until_us != 0) {
        // A datagram refused here does not lengthen the pause, so steady sending cannot prolong
        // it.
        if (now_us < s->held_until_us) {
            s->last_us = now_us;
            return false;
        }
        *s = exchange_state{now_us, now_us, 0};
        return true;
    }
    // The first test keeps the unsigned subtraction from wrapping when the clock reads earlier
    // than last_us.
    if (now_us > s->last_us && now_us - s->last_us > pause_us_) {
        s->started_us = now_us;
    }
    s->last_us = now_us;
    if (now_us - s->started_us > lifetime_us_) {
        s->held_until_us = now_us + pause_us_;
        return false;
    }
    return true;
}

} // namespace echo
