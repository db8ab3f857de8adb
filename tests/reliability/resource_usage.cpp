/*
 * Takes a snapshot of the handles, threads and heap memory the calling process holds, so that two
 * snapshots can be compared. The Windows branch and the /proc-based branch each define the same
 * function, and the build picks one. Helpers supply the handle and thread figures; heap use is
 * gathered directly.
 */
#include "resource_usage.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

// The event is closed as soon as its value is read, so measuring holds no handle.
static int64_t fresh_handle_value() {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    auto value = static_cast<int64_t>(reinterpret_cast<uintptr_t>(event));
    CloseHandle(event);
    return value;
}

static int64_t thread_count() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    int64_t count = 0;
    // A thread snapshot covers the whole system, so threads must be filtered by owner.
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) {
            ++count;
        }
    }
    CloseHandle(snapshot);
    return count;
}

resource_usage read_resource_usage() {
    resource_usage usage = {};
    usage.handles = fresh_handle_value();
    usage.threads = thread_count();
    HANDLE heap = GetProcessHeap();
    HeapLock(heap);
    PROCESS_HEAP_ENTRY entry;
    // A null lpData makes HeapWalk begin at the first entry.
    entry.lpData = nullptr;
    while (HeapWalk(heap, &entry)) {
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
            usage.heap_bytes += static_cast<int64_t>(entry.cbData);
        }
    }
    HeapUnlock(heap);
    return usage;
}

#else
#include <dirent.h>
#include <malloc.h>

static int64_t directory_entries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int64_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

resource_usage read_resource_usage() {
    resource_usage usage = {};
    usage.handles = directory_entries("/proc/self/fd") - 1; // less opendir's own
    usage.threads = directory_entries("/proc/self/task");
    struct mallinfo2 info = mallinfo2();
    // Blocks served by mmap are counted only in hblkhd, so both fields are needed.
    usage.heap_bytes = static_cast<int64_t>(info.uordblks + info.hblkhd);
    return usage;
}
#endif
