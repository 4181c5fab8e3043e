// Takes a fuzz input apart from the front. Past the end every read gives zeros, so any
// input, the empty one too, means something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzzing {

class InputReader {
  public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return empty() ? 0 : size_ - pos_; }

    uint8_t byte() { return empty() ? 0 : data_[pos_++]; }

    // Little-endian, like every word of the messages.
    int32_t word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            w |= static_cast<uint32_t>(byte()) << (8 * i);
        }
        return static_cast<int32_t>(w);
    }

    // Up to n bytes, fewer at the end of the input; returns how many were copied.
    size_t bytes(void* out, size_t n) {
        size_t got = n < remaining() ? n : remaining();
        if (got > 0) {
            std::memcpy(out, data_ + pos_, got);
        }
        pos_ += got;
        return got;
    }

    // The bytes up to the next NUL, which is consumed but not counted, or up to the end.
    const uint8_t* until_nul(size_t* length) {
        const uint8_t* start = data_ + (empty() ? size_ : pos_);
        size_t n = 0;
        while (!empty() && data_[pos_] != 0) {
            ++pos_;
            ++n;
        }
        if (!empty()) {
            ++pos_;
        }
        *length = n;
        return start;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzzing
