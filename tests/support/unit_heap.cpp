/*
 * Replaces alloc and release in g_platform with wrappers that keep their records in one
 * heap_state, reached through g_heap because plain function pointers carry no instance. The
 * constructor copies the current table before swapping the entries, so the wrappers forward to
 * whatever was installed then. A block enters the live map when handed out and leaves it when
 * released; the destructor gives back what remains.
 */
#include "unit_heap.h"

#include <cstring>
#include <map>
#include <mutex>

namespace {

struct heap_state {
    platform_ops real;
    std::mutex lock;
    std::function<bool(size_t)> fails;
    int countdown = 0;
    int allocations = 0;
    int failed = 0;
    int releases = 0;
    int null_releases = 0;
    int foreign_releases = 0;
    std::map<const void*, size_t> live;
    std::vector<size_t> sizes;
    std::vector<const void*> released;
};

heap_state* g_heap = nullptr;

void* counting_alloc(size_t size) {
    // The callback is copied under the lock but run without it, so it may call counting_heap
    // methods without deadlocking on the non-recursive mutex.
    std::function<bool(size_t)> fails;
    {
        std::lock_guard<std::mutex> held(g_heap->lock);
        fails = g_heap->fails;
    }
    bool decided_to_fail = fails && fails(size);
    std::lock_guard<std::mutex> held(g_heap->lock);
    g_heap->sizes.push_back(size);
    // Runs even when the callback has already chosen failure, so every call counts: from 3, the
    // third call reaches 0 and fails, and later calls are left alone.
    bool counted_down = g_heap->countdown > 0 && --g_heap->countdown == 0;
    if (decided_to_fail || counted_down) {
        ++g_heap->failed;
        return nullptr;
    }
    void* block = g_heap->real.alloc(size);
    if (block == nullptr) {
        ++g_heap->failed;
        return nullptr;
    }
    std::memset(block, UNIT_HEAP_FILL, size);
    ++g_heap->allocations;
    g_heap->live[block] = size;
    return block;
}

void counting_release(void* block) {
    std::lock_guard<std::mutex> held(g_heap->lock);
    if (block == nullptr) {
        ++g_heap->null_releases;
        return;
    }
    // A second release of the same block finds no entry, unless its address was handed out again,
    // and so counts as foreign.
    auto found = g_heap->live.find(block);
    if (found == g_heap->live.end()) {
        ++g_heap->foreign_releases;
        return; // not ours: leave it alone rather than corrupt the heap
    }
    g_heap->live.erase(found);
    ++g_heap->releases;
    g_heap->released.push_back(block);
    g_heap->real.release(block);
}

} // namespace

counting_heap::counting_heap() {
    g_heap = new heap_state;
    g_heap->real = g_platform;
    g_platform.alloc = counting_alloc;
    g_platform.release = counting_release;
}

// Threads using the table must be done by now: the wrappers dereference g_heap, and guard_
// restores the table only after this body.
counting_heap::~counting_heap() {
    // Blocks still live were leaked by the code under test; give them back
    // so one failing test does not disturb the next.
    for (const auto& entry : g_heap->live) {
        g_heap->real.release(const_cast<void*>(entry.first));
    }
    delete g_heap;
    g_heap = nullptr;
}

void counting_heap::fail_allocation(int index) {
    std::lock_guard<std::mutex> held(g_heap->lock);
    g_heap->countdown = index;
}

void counting_heap::decide_failures(std::function<bool(size_t)> fails) {
    std::lock_guard<std::mutex> held(g_heap->lock);
    g_heap->fails = std::move(fails);
}

// Skips the fill, the failure rules and the allocation count, yet the later release is counted, so
// releases() can exceed allocations().
void* counting_heap::host_alloc(size_t size) {
    std::lock_guard<std::mutex> held(g_heap->lock);
    void* block = g_heap->real.alloc(size);
    if (block != nullptr) {
        g_heap->live[block] = size;
    }
    return block;
}

int counting_heap::allocations() const {
    std::lock_guard<std::mutex> held(g_heap->lock);
    return g_heap->allocations;
}

int counting_heap::failed_allocations() const {
    std::lock_guard<std::mutex> held(g_heap->lock);
    return g_heap->failed;
}

int counting_heap::releases() const {
    std::lock_guard<std::mutex> held(g_heap->lock);
    return g_heap->releases;
}

int counting_heap::null_releases() const {
    std::lock_guard<std::mutex> held(g_heap->lock);
    return g_heap->null_releases;
}

int counting_heap::foreign_releases() const {
    std::lock_guard<std::mutex> held(g_heap->lock);
    return g_heap->foreign_releases;
}

size_t counting_heap::live() const {
    std::lock_guard<std::mutex> held(g_heap->lock);
    return g_heap->live.size();
}

bool counting_heap::is_live(const void* block) const {
    std::lock_guard<std::mutex> held(g_heap->lock);
    return g_heap->live.count(block) != 0;
}

std::vector<size_t> counting_heap::allocation_sizes() const {
    std::lock_guard<std::mutex> held(g_heap->lock);
    return g_heap->sizes;
}

std::vector<const void*> counting_heap::released() const {
    std::lock_guard<std::mutex> held(g_heap->lock);
    return g_heap->released;
}
