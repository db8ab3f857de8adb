#include "decision/echo_foreign.h"

namespace echo {

foreign_limit::foreign_limit(uint32_t limit, uint64_t quiet_us, size_t max_sources)
    : limit_(limit), quiet_us_(quiet_us), sources_(limit > 0 ? max_sources : 1) {}

bool foreign_limit::allows(const endpoint& source, uint64_t now_us) {
    if (limit_ == 0) {
        return true;
    }
    foreign_state* s = sources_.find_or_add(source, foreign_state{});
    // Quiet is counted from the last echo answered, not the last datagram:
    // a refused one sends nothing, so it cannot keep a loop alive, and must
    // not keep a client that sends steadily refused for ever.
    if (s->answered > 0 && now_us >= s->last_answered_us &&
        now_us - s->last_answered_us >= quiet_us_) {
        s->answered = 0;
    }
    if (s->answered >= limit_) {
        return false;
    }
    ++s->answered;
    s->last_answered_us = now_us;
    return true;
}

} // namespace echo
