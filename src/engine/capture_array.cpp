/*
 * Keeps the slots in one block and their payload bytes in a second block that all slots share.
 * Freeing finds the payload block through slot 0, so that slot's payload pointer must stay as it
 * was set here.
 */
#include "engine/capture_array.h"

#include "engine/probe_datagram.h"

#include <cstring>

capture_slot* new_capture_array(int32_t capacity) {
    if (capacity < 1) {
        return nullptr;
    }
    size_t count = static_cast<size_t>(capacity);
    // The slot array is the larger block, so it alone can overflow size_t.
    if (count > SIZE_MAX / sizeof(capture_slot)) {
        return nullptr;
    }
    auto* slots = static_cast<capture_slot*>(g_platform.alloc(count * sizeof(capture_slot)));
    if (slots == nullptr) {
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(g_platform.alloc(count * PROBE_DATAGRAM_SIZE));
    if (block == nullptr) {
        g_platform.release(slots);
        return nullptr;
    }
    std::memset(slots, 0, count * sizeof(capture_slot));
    std::memset(block, 0, count * PROBE_DATAGRAM_SIZE);
    for (size_t i = 0; i < count; ++i) {
        // With 8-byte datagrams, slot 3 gets bytes 24 to 31.
        slots[i].payload = block + i * PROBE_DATAGRAM_SIZE;
    }
    return slots;
}

void free_capture_array(capture_slot* slots) {
    if (slots == nullptr) {
        return;
    }
    // Must come before the slots are released, because the pointer is read from them.
    g_platform.release(slots[0].payload);
    g_platform.release(slots);
}
