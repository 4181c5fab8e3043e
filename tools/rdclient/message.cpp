#include "message.h"

#include "error_text.h"
#include "libc/lowlib.h"

namespace rdclient {

message& message::text(const char* s) {
    for (; *s != '\0' && length_ < CAPACITY; ++s) {
        buf_[length_++] = *s;
    }
    return *this;
}

message& message::number(kernlib::W value) {
    char digits[12];
    int n = 0;
    // The magnitude taken as unsigned, so the most negative value prints in full.
    unsigned magnitude =
        value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        digits[n++] = '-';
    }
    while (n > 0 && length_ < CAPACITY) {
        buf_[length_++] = digits[--n];
    }
    return *this;
}

message& message::error(int number) {
    const char* words = error_text(number);
    if (words != nullptr) {
        return text(words);
    }
    return text("error ").number(number);
}

bool message::write_to(int fd) {
    int length = length_;
    length_ = 0;
    return libc::write(fd, buf_, length) >= length;
}

}  // namespace rdclient
