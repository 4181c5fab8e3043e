/*
 * Turns the result of an exchange into one line of text for the user. status_text() picks the
 * sentence by status and puts it together in a text_buffer, a small writer over the caller's
 * array, with decimal() for the numbers. Nothing is allocated, and the text has its NUL after each
 * piece.
 */
#include "ramdisk_client/status_text.h"

#include "kernlib/port_manager.h"

namespace ramdisk_client {
namespace {

// Text put together piece by piece into a fixed buffer, always NUL-terminated.
class text_buffer {
  public:
    explicit text_buffer(char (&text)[STATUS_TEXT_MAX]) : text_(text) { text_[0] = '\0'; }

    text_buffer& add(const char* s) {
        // length_ stops at 255, which leaves the last byte for the NUL; once the buffer is full,
        // later pieces add nothing.
        for (; *s != '\0' && length_ < STATUS_TEXT_MAX - 1; ++s) {
            text_[length_++] = *s;
        }
        text_[length_] = '\0';
        return *this;
    }

    text_buffer& number(W value) {
        char digits[DECIMAL_MAX];
        decimal(value, digits);
        return add(digits);
    }

  private:
    char (&text_)[STATUS_TEXT_MAX];
    // Index of the NUL, where the next piece goes on.
    W length_ = 0;
};

}  // namespace

// Digits come lowest first into reversed and are then turned round: -120 gives 0, 2, 1, '-' and is
// written as "-120". The longest result, "-2147483648", is 11 characters and with its NUL fills
// the array exactly.
void decimal(W value, char (&text)[DECIMAL_MAX]) {
    char reversed[DECIMAL_MAX];
    int n = 0;
    // The magnitude taken as unsigned, so the most negative value prints in full.
    kernlib::UW magnitude =
        value < 0 ? 0u - static_cast<kernlib::UW>(value) : static_cast<kernlib::UW>(value);
    // Tested after the first digit, so that 0 gives "0" and not an empty text.
    do {
        reversed[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        reversed[n++] = '-';
    }
    for (int i = 0; i < n; ++i) {
        text[i] = reversed[n - 1 - i];
    }
    text[n] = '\0';
}

void status_text(const client_result& result, const char* driver, char (&text)[STATUS_TEXT_MAX]) {
    // Empties text at once, which is all that CLIENT_OK needs.
    text_buffer t(text);
    // What code holds depends on the status: the port manager's result, a kernel error, the
    // driver's error, or the word of a reply that was wrong.
    W code = result.code;
    switch (result.status) {
        case CLIENT_OK:
            break;
        case CLIENT_NOT_FOUND:
            // Not "is the driver running?": one may run whose registration was refused.
            t.add("cannot find ").add(driver).add(": the port manager gives no port for it ");
            t.add("(result ").number(code).add(")");
            // Other failed lookups, and a result of 0 with no usable port id, get the number
            // alone.
            if (code == kernlib::PM_NOT_FOUND) {
                t.add("; start the driver, or wait for it: host_kernel wait ").add(driver);
            }
            break;
        case CLIENT_NO_REPLY_PORT:
            t.add("cannot make a reply port: no port id is free");
            break;
        case CLIENT_SEND_FAILED:
            t.add("cannot send to ").add(driver).add(" (kernel error ").number(code).add(")");
            break;
        case CLIENT_RECEIVE_FAILED:
            t.add("no reply from ").add(driver).add(" (kernel error ").number(code).add(")");
            break;
        case CLIENT_BAD_REPLY:
            t.add("malformed reply from ").add(driver).add(" (").number(code).add(")");
            break;
        case CLIENT_WRONG_HANDLE:
            // code is the handle that came, awaited the one that was waited for.
            t.add("malformed reply from ").add(driver).add(" (handle ").number(code);
            t.add(" where ").number(result.awaited).add(" was expected)");
            break;
        case CLIENT_DEVICE_ERROR:
            t.add(driver).add(" refused the request (error ").number(code).add(")");
            break;
        case CLIENT_DRIVER_ENDED:
            t.add(driver).add(" ended before it took the request (kernel error ").number(code);
            t.add(")");
            break;
        case CLIENT_REPLY_LOST:
            t.add(driver).add(" ended before it answered; whether it carried out the last ");
            t.add("request is not known");
            break;
    }
}

}  // namespace ramdisk_client
