#include "libc/stdlib.h"

#include "libc/file.h"
#include "libc/lowlib.h"

namespace libc {
namespace {

// Separate from the debug printer's table.
const char digit_table[] = "0123456789ABCDEF";

// Most significant digit first; returns the number of digits put.
int print_digit(FILE* file, unsigned value, unsigned base) {
    int n = 0;
    if (value >= base) {
        n = print_digit(file, value / base, base);
    }
    putc(digit_table[value % base], file);
    return n + 1;
}

// Does not flush at its end; returns the number of bytes formatted.
int vfprintf(FILE* file, const char* fmt, __builtin_va_list args) {
    int n = 0;
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            putc(*p, file);
            ++n;
            continue;
        }
        char select = p[1];
        if (select == '\0') {
            // A lone '%' at the end prints itself; the walk stops at the NUL.
            putc('%', file);
            ++n;
            break;
        }
        ++p;
        switch (select) {
            case 'd': {
                int value = __builtin_va_arg(args, int);
                unsigned magnitude = static_cast<unsigned>(value);
                if (value < 0) {
                    putc('-', file);
                    ++n;
                    magnitude = 0u - magnitude;
                }
                n += print_digit(file, magnitude, 10);
                break;
            }
            case 'o':
                n += print_digit(file, __builtin_va_arg(args, unsigned), 8);
                break;
            case 'x':
                n += print_digit(file, __builtin_va_arg(args, unsigned), 16);
                break;
            case 's':
                n += fputs(__builtin_va_arg(args, const char*), file);
                break;
            default:
                // Any other byte, '%' included: one '%', no argument taken.
                putc('%', file);
                ++n;
                break;
        }
    }
    return n;
}

}  // namespace

// The result of write is not examined.
void writechar(int fd, const char* buf, int len) { write(fd, buf, len); }

// A newline always ends its write. The second bound keeps buf in range should bufsize
// ever exceed the buffer.
int putc(int ch, FILE* file) {
    char byte = static_cast<char>(ch);
    file->buf[file->count] = byte;
    ++file->count;
    if (byte == '\n' || file->count >= file->bufsize || file->count >= FILE_BUFSIZE) {
        fflush(file);
    }
    return ch;
}

int __putc(int ch, FILE* file) {
    char byte = static_cast<char>(ch);
    writechar(file->fd, &byte, 1);
    return ch;
}

// Writes even when nothing waits: a write of length 0.
void fflush(FILE* file) {
    writechar(file->fd, file->buf, file->count);
    file->count = 0;
}

int fputs(const char* str, FILE* file) {
    int n = 0;
    for (; str[n] != '\0'; ++n) {
        putc(str[n], file);
    }
    fflush(file);
    return n;
}

int fprintf(FILE* file, const char* fmt, ...) {
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    int n = vfprintf(file, fmt, args);
    __builtin_va_end(args);
    fflush(file);
    return n;
}

int printf(const char* fmt, ...) {
    FILE* out = &__file_table__[1];
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    int n = vfprintf(out, fmt, args);
    __builtin_va_end(args);
    fflush(out);
    return n;
}

int getc(FILE* file) { return readchar(file->fd); }

// One read per byte, no buffering.
int readchar(int fd) {
    signed char byte = 0;
    if (read(fd, &byte, 1) < 1) {
        return READCHAR_END;
    }
    return byte;
}

// The tests take the whole int, not its low byte.
int isprint(int c) { return c >= 32 && c <= 126 ? 1 : 0; }
int isspace(int c) { return c == ' ' || c == '\t' || c == '\n' ? 1 : 0; }
int isnum(int c) { return c >= '0' && c <= '9' ? 1 : 0; }

}  // namespace libc
