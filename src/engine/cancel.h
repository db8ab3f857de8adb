// The host's cancel flag: an int32_t it sets nonzero from any thread or a
// signal handler. Read with an atomic load so that the read is defined.
#ifndef SORVANE_ENGINE_CANCEL_H
#define SORVANE_ENGINE_CANCEL_H

#include <cstdint>

inline bool cancel_requested(const volatile int32_t* flag) {
    return flag != nullptr &&
           __atomic_load_n(const_cast<const int32_t*>(flag), __ATOMIC_RELAXED) != 0;
}

#endif
