/*
 * Stores message bytes in a fixed ring and the message sizes in a separate queue, so that push()
 * and pop() keep message borders without headers in the ring. Both copy in up to two pieces, and
 * neither checks for room or emptiness: callers ask fits() and empty() first.
 */
#include "message_ring.h"

#include <cstring>

namespace host_kernel {

MessageRing::MessageRing(W capacity) : bytes_(static_cast<std::size_t>(capacity)) {}

void MessageRing::push(const char* data, W size) {
    W cap = capacity();
    W tail = head_ + used_;
    if (tail >= cap) {
        tail -= cap;
    }
    // With capacity 10, head_ 7 and used_ 2, the tail is 9; a message of 4 puts 1 byte at offset 9
    // and 3 at the start. Without a wrap the second copy has length 0.
    W first = size < cap - tail ? size : cap - tail;
    std::memcpy(bytes_.data() + tail, data, static_cast<std::size_t>(first));
    std::memcpy(bytes_.data(), data + first, static_cast<std::size_t>(size - first));
    used_ += size;
    sizes_.push_back(static_cast<std::uint16_t>(size - 1));
}

void MessageRing::pop(char* out) {
    W size = front_size();
    W cap = capacity();
    W first = size < cap - head_ ? size : cap - head_;
    std::memcpy(out, bytes_.data() + head_, static_cast<std::size_t>(first));
    std::memcpy(out + first, bytes_.data(), static_cast<std::size_t>(size - first));
    head_ += size;
    if (head_ >= cap) {
        head_ -= cap;
    }
    used_ -= size;
    sizes_.pop_front();
    // Starting over at offset 0 lets the next message go in without wrapping.
    if (used_ == 0) {
        head_ = 0;
    }
}

}  // namespace host_kernel
