// Bytes placed at the very end of a readable page with an unmapped page after it, so a
// routine that reads one byte too far faults instead of passing by luck.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

class GuardedBytes {
  public:
    explicit GuardedBytes(const std::string& bytes) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* area =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED || bytes.size() > page_) {
            return;
        }
        area_ = static_cast<char*>(area);
        if (mprotect(area_ + page_, page_, PROT_NONE) != 0) {
            return;
        }
        data_ = area_ + page_ - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~GuardedBytes() {
        if (area_ != nullptr) {
            munmap(area_, 2 * page_);
        }
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    // nullptr when the pages could not be had.
    const char* data() const { return data_; }

  private:
    size_t page_ = 0;
    char* area_ = nullptr;
    char* data_ = nullptr;
};
