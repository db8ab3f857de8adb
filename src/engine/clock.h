// The microsecond clock that stamps every probe and every reply.
#ifndef SORVANE_ENGINE_CLOCK_H
#define SORVANE_ENGINE_CLOCK_H

#include <cstdint>

// Microseconds since the counter's origin, modulo 2^32. Only differences
// formed by unsigned 32-bit subtraction have a meaning.
uint32_t clock_micros();

#endif
