/*
 * Reads a number in one pass: an optional prefix picks the base, digit_value() ends the run of
 * digits, and what remains must equal a table entry whole. Range is reported only once the form
 * has proved right.
 */
#include "rdclient/number.h"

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

bool same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    // Equal only if both ended together: "K" against "KiB" compares the terminator with 'i'.
    return *a == *b;
}

struct suffix {
    const char* text;
    unsigned shift;
};

// No suffix begins with a hexadecimal digit, so the digit loop cannot swallow one.
const suffix suffixes[] = {
    {"", 0},   {"K", 10},   {"k", 10}, {"KiB", 10}, {"M", 20},
    {"m", 20}, {"MiB", 20}, {"G", 30}, {"g", 30},   {"GiB", 30},
};

}  // namespace

number_status parse_number(const char* text, kernlib::W* out) {
    unsigned base = 10;
    const char* p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    unsigned value = 0;
    bool too_large = false;
    const char* digits = p;
    for (int digit; (digit = digit_value(*p, base)) >= 0; ++p) {
        // Checked before the multiplication, so the value never wraps.
        if (value > (NUMBER_MAX - static_cast<unsigned>(digit)) / base) {
            // Scanning goes on, so 99999999999x is still malformed, not too large.
            too_large = true;
        } else {
            value = value * base + static_cast<unsigned>(digit);
        }
    }
    // A bare 0x stops here.
    if (p == digits) {
        return NUMBER_MALFORMED;
    }
    for (const suffix& s : suffixes) {
        if (same(p, s.text)) {
            // The limit is shifted down because shifting value up first could overflow; 0x10K
            // passes as 16 and becomes 16384.
            if (too_large || value > (static_cast<unsigned>(NUMBER_MAX) >> s.shift)) {
                return NUMBER_TOO_LARGE;
            }
            *out = static_cast<kernlib::W>(value << s.shift);
            return NUMBER_OK;
        }
    }
    return NUMBER_MALFORMED;
}

}  // namespace rdclient
