// Guarded bytes from mmap, the page after them made inaccessible.
#include "unit_guarded.h"

#include <sys/mman.h>
#include <unistd.h>

guarded_bytes::guarded_bytes(size_t size) {
    page_size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size > page_size_) {
        return;
    }
    void* mapped =
        mmap(nullptr, 2 * page_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not null; pages_ is set only after this check, so the
    // destructor never unmaps that value.
    if (mapped == MAP_FAILED) {
        return;
    }
    pages_ = mapped;
    // On failure data_ stays null but pages_ is kept, so the destructor still unmaps.
    if (mprotect(static_cast<char*>(pages_) + page_size_, page_size_, PROT_NONE) != 0) {
        return;
    }
    data_ = static_cast<char*>(pages_) + page_size_ - size;
}

guarded_bytes::~guarded_bytes() {
    if (pages_ != nullptr) {
        munmap(pages_, 2 * page_size_);
    }
}
