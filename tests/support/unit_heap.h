// The one test wrapper around g_platform.alloc and g_platform.release: it
// counts and tracks every block, can make chosen allocations fail, and fills
// fresh blocks with a pattern so that code relying on zeroed memory shows up.
// Unit tests use it directly; the fault platform builds on it.
#ifndef SORVANE_TESTS_UNIT_HEAP_H
#define SORVANE_TESTS_UNIT_HEAP_H

#include "platform_fakes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Byte written into every block the wrapper hands out.
const uint8_t UNIT_HEAP_FILL = 0xA5;

// Installs the wrapper for its lifetime; one instance at a time. Safe to use
// from several threads.
class counting_heap {
  public:
    counting_heap();
    ~counting_heap();
    counting_heap(const counting_heap&) = delete;
    counting_heap& operator=(const counting_heap&) = delete;

    // The `index`-th allocation from now (1 = the next one) returns null; 0
    // makes none fail.
    void fail_allocation(int index);
    // Asked with the size before every allocation, on the allocating thread
    // and with no lock of the wrapper held; true makes that allocation fail.
    void decide_failures(std::function<bool(size_t)> fails);

    // A block as a host allocates it for the library to release: tracked as
    // live, never failed, not counted as an allocation.
    void* host_alloc(size_t size);

    int allocations() const; // successful ones
    int failed_allocations() const;
    int releases() const;         // of live blocks
    int null_releases() const;    // release(nullptr) calls
    int foreign_releases() const; // pointers this wrapper never handed out
    size_t live() const;          // blocks handed out and not yet released
    bool is_live(const void* block) const;
    std::vector<size_t> allocation_sizes() const; // in order, failed ones included
    std::vector<const void*> released() const;    // in order

  private:
    platform_guard guard_;
};

#endif
