// The microsecond clock that stamps every probe and every reply, and that
// the senders' schedule is kept on.
#ifndef SORVANE_ENGINE_CLOCK_H
#define SORVANE_ENGINE_CLOCK_H

#include <cstdint>

// Microseconds since the counter's origin, modulo 2^32. Only differences
// formed by unsigned 32-bit subtraction have a meaning.
uint32_t clock_micros();

// The same reading before it is cut to 32 bits: it never wraps, so a
// deadline on it can be compared directly.
int64_t clock_micros_wide();

// The microseconds of a reading of the counter (counter_ticks' units and
// origin), such as a system's arrival stamp: what clock_micros_wide()
// would have read then.
int64_t clock_micros_of_ticks(int64_t ticks);

#endif
