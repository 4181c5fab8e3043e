// String and character helpers. Every byte is read as a signed 8-bit value (B), so a byte
// of 128 or more counts as negative in comparisons and in case-mapping results.
#include "kernlib/string.h"

namespace kernlib {

namespace {

W byte_at(const char* s, UW i) { return static_cast<B>(s[i]); }

}  // namespace

// b's byte minus a's: positive when a sorts first, and the whole difference.
W strcmp(const char* a, const char* b) {
    UW i = 0;
    while (a[i] != '\0' && a[i] == b[i]) {
        ++i;
    }
    return byte_at(b, i) - byte_at(a, i);
}

W strncmp(const char* a, const char* b, W n) {
    for (W i = 0; i < n; ++i) {
        UW at = static_cast<UW>(i);
        if (a[at] != b[at]) {
            return byte_at(b, at) - byte_at(a, at);
        }
        if (a[at] == '\0') {
            return 0;
        }
    }
    return 0;
}

void strcpy(char* dst, const char* src) {
    UW i = 0;
    do {
        dst[i] = src[i];
    } while (src[i++] != '\0');
}

// At most n - 1 bytes and then always a NUL, even for n <= 0; the rest of dst is left alone.
void strncpy(char* dst, const char* src, W n) {
    W i = 0;
    for (; i + 1 < n && src[i] != '\0'; ++i) {
        dst[i] = src[i];
    }
    dst[i] = '\0';
}

W strlen(const char* s) {
    UW n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return static_cast<W>(n);
}

// n is taken as unsigned, so a negative n sets no practical bound.
W strnlen(const char* s, W n) {
    UW limit = static_cast<UW>(n);
    UW i = 0;
    while (i < limit && s[i] != '\0') {
        ++i;
    }
    return static_cast<W>(i);
}

W tolower(W c) {
    UB byte = static_cast<UB>(c);
    if (byte >= 'A' && byte <= 'Z') {
        byte = static_cast<UB>(byte + ('a' - 'A'));
    }
    return static_cast<B>(byte);
}

W toupper(W c) {
    UB byte = static_cast<UB>(c);
    if (byte >= 'a' && byte <= 'z') {
        byte = static_cast<UB>(byte - ('a' - 'A'));
    }
    return static_cast<B>(byte);
}

}  // namespace kernlib
