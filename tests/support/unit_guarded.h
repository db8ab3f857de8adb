// Bytes that end exactly at an inaccessible page: reading one byte past them
// faults.
#ifndef SORVANE_TESTS_UNIT_GUARDED_H
#define SORVANE_TESTS_UNIT_GUARDED_H

#include <cstddef>

class guarded_bytes {
  public:
    explicit guarded_bytes(size_t size); // size at most one page
    ~guarded_bytes();
    guarded_bytes(const guarded_bytes&) = delete;
    guarded_bytes& operator=(const guarded_bytes&) = delete;

    char* data() const {
        return data_;
    } // null when the pages could not be set up

  private:
    void* pages_ = nullptr;
    size_t page_size_ = 0;
    char* data_ = nullptr;
};

#endif
