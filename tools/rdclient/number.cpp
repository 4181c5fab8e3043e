#include "number.h"

namespace rdclient {
namespace {

// The digit's value in base, or -1.
int digit_value(char c, unsigned base) {
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

}  // namespace

bool parse_number(const char* text, kernlib::W* out) {
    unsigned base = 10;
    const char* p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (*p == '\0') {
        return false;
    }
    unsigned value = 0;
    for (; *p != '\0'; ++p) {
        int digit = digit_value(*p, base);
        // Checked before the multiplication, so the value never wraps.
        if (digit < 0 || value > (NUMBER_MAX - static_cast<unsigned>(digit)) / base) {
            return false;
        }
        value = value * base + static_cast<unsigned>(digit);
    }
    *out = static_cast<kernlib::W>(value);
    return true;
}

}  // namespace rdclient
