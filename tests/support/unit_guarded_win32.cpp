// Guarded bytes from VirtualAlloc, the page after them made inaccessible.
#include "unit_guarded.h"

#include <windows.h>

guarded_bytes::guarded_bytes(size_t size) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_size_ = info.dwPageSize;
    if (size > page_size_) {
        return;
    }
    pages_ = VirtualAlloc(nullptr, 2 * page_size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old_protection = 0;
    // If only the protection fails, pages_ stays set for the destructor while data_ stays null.
    if (pages_ == nullptr || !VirtualProtect(static_cast<char*>(pages_) + page_size_, page_size_,
                                             PAGE_NOACCESS, &old_protection)) {
        return;
    }
    // A size of 0 gives the start of the inaccessible page itself.
    data_ = static_cast<char*>(pages_) + page_size_ - size;
}

guarded_bytes::~guarded_bytes() {
    if (pages_ != nullptr) {
        // MEM_RELEASE requires a size of 0 and frees the whole two-page reservation.
        VirtualFree(pages_, 0, MEM_RELEASE);
    }
}
