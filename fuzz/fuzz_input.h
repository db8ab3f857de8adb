// Reads fuzz input as a stream of small integers; past the end every read is 0.
#ifndef SORVANE_FUZZ_INPUT_H
#define SORVANE_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

struct fuzz_input {
    const uint8_t* data;
    size_t size;
    size_t offset;
};

inline uint8_t take_u8(fuzz_input* in) {
    return in->offset < in->size ? in->data[in->offset++] : 0;
}

inline uint32_t take_u32(fuzz_input* in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(take_u8(in)) << (8 * i);
    }
    return value;
}

inline void take_bytes(fuzz_input* in, void* out, size_t count) {
    auto* bytes = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = take_u8(in);
    }
}

// Aborts the fuzzer with the failed condition; also active in release builds.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fuzz_fail(#cond, __FILE__, __LINE__);                                                  \
        }                                                                                          \
    } while (0)

[[noreturn]] void fuzz_fail(const char* condition, const char* file, int line);

#endif
