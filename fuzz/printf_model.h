// A model of the two printers' conversion rules, written from their descriptions and
// apart from their code: which words a format takes, and what output it must give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzing {

enum class Printer {
    stream,  // libc's printf: d, o, x, s
    debug,   // kernlib's dbg_printf: d, x, s
};

struct FormatItem {
    enum Kind { literal, percent, conversion } kind;
    char byte;     // literal: the byte; conversion: the selecting letter
    int argument;  // conversion: the index of the word it takes
};

// The items of fmt[0..length) by the printer's rules. The walk stops before a
// conversion that would take word number max_words; *walked is the number of format
// bytes before that point (all of them when it does not come).
std::vector<FormatItem> parse_format(Printer printer, const char* fmt, size_t length, int max_words,
                                     size_t* walked);

// The text that a %s at each argument position points to; other positions unused.
using ArgumentTexts = std::vector<std::string>;

// The write calls that libc's printf must make, in order, each one's bytes.
std::vector<std::string> stream_writes(const std::vector<FormatItem>& items, const int32_t* words,
                                       const ArgumentTexts& texts);

// The strings that dbg_printf must hand to dbg_puts, one per call, in order.
std::vector<std::string> debug_calls(const std::vector<FormatItem>& items, const int32_t* words,
                                     const ArgumentTexts& texts);

}  // namespace fuzzing
