// Copies the bytes of a call from the caller's memory. An address range that is not
// readable gives false instead of a fault: process_vm_readv checks it, and the pages it
// found readable are remembered, so that the next copies from them are plain memcpy
// (a page unmapped after that faults like any use of freed memory).
#pragma once

#include <cstddef>
#include <cstdint>

namespace host_kernel {

class CallerBytes {
  public:
    bool copy(char* to, const void* from, std::size_t size);
    // Forgets every page found readable (a new connection, perhaps in a forked child).
    void forget();

  private:
    struct Range {
        std::uintptr_t lo = 0;
        std::uintptr_t hi = 0;
    };
    static constexpr int KNOWN = 8;
    Range known_[KNOWN];
    int next_ = 0;
};

}  // namespace host_kernel
