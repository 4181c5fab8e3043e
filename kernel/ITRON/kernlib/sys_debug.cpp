#include "kernlib/sys_debug.h"

#include "kernlib/service_calls.h"

namespace kernlib {

ER dbg_puts(const char* str) { return kernel_call<fn::dbg_puts>(str); }

namespace {

// Digits above 9 are upper case.
constexpr char digit_table[17] = "0123456789ABCDEF";

void dbg_putchar(W c) {
    char text[2] = {static_cast<char>(c), '\0'};
    dbg_puts(text);
}

void print_string(const char* str) { dbg_puts(str); }

// Most significant digit first, one kernel call per digit, no leading zeros.
void print_digit(UW value, UW base) {
    if (value < base) {
        dbg_putchar(digit_table[value]);
        return;
    }
    print_digit(value / base, base);
    dbg_putchar(digit_table[value % base]);
}

void dbg_vprintf(const char* fmt, __builtin_va_list args) {
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            dbg_putchar(*p);
            continue;
        }
        ++p;
        switch (*p) {
            case 'd': {
                W value = __builtin_va_arg(args, W);
                UW magnitude = static_cast<UW>(value);
                if (value < 0) {
                    dbg_putchar('-');
                    magnitude = 0u - magnitude;  // also right for the most negative value
                }
                print_digit(magnitude, 10);
                break;
            }
            case 'x':
                print_digit(__builtin_va_arg(args, UW), 16);
                break;
            case 's':
                print_string(__builtin_va_arg(args, const char*));
                break;
            case '\0':
                // A lone % at the end: the NUL ends the walk here.
                dbg_putchar('%');
                return;
            default:
                // Unknown conversions, %% among them, print one % and take no argument.
                dbg_putchar('%');
                break;
        }
    }
}

}  // namespace

void dbg_printf(const char* fmt, ...) {
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    dbg_vprintf(fmt, args);
    __builtin_va_end(args);
}

}  // namespace kernlib
