#include "rdclient/message.h"

#include "libc/lowlib.h"
#include "ramdisk_client/status_text.h"
#include "rdclient/error_text.h"

namespace rdclient {

message& message::text(const char* s) {
    for (; *s != '\0' && length_ < CAPACITY; ++s) {
        buf_[length_++] = *s;
    }
    return *this;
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

bool message::write_to(int fd) {
    int length = length_;
    length_ = 0;
    return libc::write(fd, buf_, length) >= length;
}

}  // namespace rdclient
