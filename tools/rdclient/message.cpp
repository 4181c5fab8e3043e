/*
 * Text gathers in one fixed buffer, which number() and error() also fill by way of text(). When it
 * is full, text() has spill() make room, and write() sends the rest and answers for the spills
 * too.
 */
#include "rdclient/message.h"

#include "libc/lowlib.h"
#include "ramdisk_client/status_text.h"
#include "rdclient/error_text.h"

namespace rdclient {

message& message::text(const char* s) {
    for (; *s != '\0'; ++s) {
        if (length_ == CAPACITY) {
            spill();
        }
        buf_[length_++] = *s;
    }
    return *this;
}

void message::spill() {
    int end = length_;
    while (end > 0 && buf_[end - 1] != '\n') {
        --end;
    }
    // A full buffer without a newline goes out whole, since text() needs a free place for its next
    // character.
    if (end == 0) {
        end = length_;
    }
    // The write stands left of && so that it still happens after an earlier one failed.
    written_ = libc::write(fd_, buf_, end) >= end && written_;
    for (int i = end; i < length_; ++i) {
        buf_[i - end] = buf_[i];
    }
    length_ -= end;
}

message& message::number(kernlib::W value) {
    char digits[ramdisk_client::DECIMAL_MAX];
    ramdisk_client::decimal(value, digits);
    return text(digits);
}

message& message::error(int number) {
    const char* words = error_text(number);
    if (words != nullptr) {
        return text(words);
    }
    return text("error ").number(number);
}

bool message::write() {
    bool written = written_;
    if (length_ > 0) {
        written = libc::write(fd_, buf_, length_) >= length_ && written;
    }
    length_ = 0;
    written_ = true;
    return written;
}

}  // namespace rdclient
