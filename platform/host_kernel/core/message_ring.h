// The messages a message buffer holds: their bytes end to end in a ring of bufsz bytes,
// oldest first, a message wrapping around the end when it must. Only message bytes
// count, so a buffer of n bytes holds any messages whose sizes add up to n.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "host_kernel/protocol.h"

namespace host_kernel {

class MessageRing {
  public:
    explicit MessageRing(W capacity);

    W capacity() const { return static_cast<W>(bytes_.size()); }
    W used() const { return used_; }
    int count() const { return static_cast<int>(sizes_.size()); }
    bool empty() const { return sizes_.empty(); }
    bool fits(W size) const { return size <= capacity() - used_; }

    // size > 0 and fits(size).
    void push(const char* data, W size);
    W front_size() const { return static_cast<W>(sizes_.front()) + 1; }
    // Copies the oldest message to out (front_size() bytes) and drops it.
    void pop(char* out);

  private:
    std::vector<char> bytes_;
    W head_ = 0;  // offset of the oldest message's first byte
    W used_ = 0;
    // Size - 1 of each message, oldest first: sizes run from 1 to MAX_MESSAGE.
    std::deque<std::uint16_t> sizes_;
};
static_assert(MAX_MESSAGE - 1 <= UINT16_MAX);

}  // namespace host_kernel
