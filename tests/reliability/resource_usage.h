// What the process holds, read from the operating system: open descriptors or
// handles, threads, and heap in use.
#ifndef SORVANE_TESTS_RESOURCE_USAGE_H
#define SORVANE_TESTS_RESOURCE_USAGE_H

#include <cstdint>

struct resource_usage {
    // Linux: entries of /proc/self/fd. Windows: the value of a fresh handle,
    // which grows when handles leak (Wine's handle count always reads 0).
    int64_t handles;
    int64_t threads;
    int64_t heap_bytes; // in use on the heap the library allocates from
};

resource_usage read_resource_usage();

#endif
