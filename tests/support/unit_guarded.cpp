/*
 * Maps two adjacent pages, makes the second inaccessible and places the requested bytes flush
 * against it, with the Windows or POSIX calls chosen at compile time; if a step fails, data_ stays
 * null, which the caller must check.
 */
#include "unit_guarded.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

guarded_bytes::guarded_bytes(size_t size) {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_size_ = info.dwPageSize;
    if (size > page_size_) {
        return;
    }
    pages_ = VirtualAlloc(nullptr, 2 * page_size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old_protection = 0;
    if (pages_ == nullptr || !VirtualProtect(static_cast<char*>(pages_) + page_size_, page_size_,
                                             PAGE_NOACCESS, &old_protection)) {
        return;
    }
#else
    page_size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size > page_size_) {
        return;
    }
    void* mapped =
        mmap(nullptr, 2 * page_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return;
    }
    pages_ = mapped;
    if (mprotect(static_cast<char*>(pages_) + page_size_, page_size_, PROT_NONE) != 0) {
        return;
    }
#endif
    // With 4096-byte pages and size 10, data_ is pages_ + 4086, so data_[9] is the last readable
    // byte and data_[10] faults.
    data_ = static_cast<char*>(pages_) + page_size_ - size;
}

guarded_bytes::~guarded_bytes() {
    if (pages_ == nullptr) {
        return;
    }
#if defined(_WIN32)
    VirtualFree(pages_, 0, MEM_RELEASE);
#else
    munmap(pages_, 2 * page_size_);
#endif
}
