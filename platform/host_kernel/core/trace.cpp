/*
 * Builds each piece of text from its arguments alone, with no state kept between calls. Raw bytes
 * from tasks pass through one shared escaping helper, so a newline or control byte in them cannot
 * break up a line.
 */
#include "trace.h"

#include <cstdio>

#include "call_words.h"

namespace host_kernel {

std::string error_name(ER code) {
    switch (code) {
#define HOST_KERNEL_ERROR_NAME(name, value) \
    case kernlib::name:                     \
        return #name;
        // Expands to one case per listed code; a code outside the list falls to the default and
        // shows as its number.
        KERNLIB_ERROR_CODES(HOST_KERNEL_ERROR_NAME)
#undef HOST_KERNEL_ERROR_NAME
        default:
            return std::to_string(code);
    }
}

std::string format_call(FN number, int word_count, const W* words) {
    const char* name = kernlib::service_call_name(number);
    std::string text = name != nullptr ? name : "call_" + std::to_string(number);
    text += '(';
    call_words::Words kinds = call_words::kernel_call(number);
    // Stops at MAX_CALL_WORDS even if word_count claims more; words beyond kinds.count print in
    // decimal.
    for (int i = 0; i < word_count && i < MAX_CALL_WORDS; ++i) {
        char word[16];
        if (i < kinds.count && kinds.word[i].is_address()) {
            std::snprintf(word, sizeof word, "0x%08x", static_cast<unsigned>(words[i]));
        } else {
            std::snprintf(word, sizeof word, "%d", words[i]);
        }
        text += i == 0 ? "" : ", ";
        text += word;
    }
    return text + ')';
}

namespace {

void append_escaped(std::string& text, const char* data, std::size_t size, std::size_t limit) {
    for (std::size_t i = 0; i < size && i < limit; ++i) {
        // Unsigned, so that byte 0xff prints as \xff; a negative char would be sign-extended to
        // \xffffffff and cut short by the buffer.
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c == '\n') {
            text += "\\n";
        } else if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            text += escape;
        }
    }
}

}  // namespace

std::string quoted(const char* data, std::size_t size, std::size_t limit) {
    std::string text = "\"";
    append_escaped(text, data, size, limit);
    text += '"';
    // The limit counts input bytes, not escaped characters: "hello" with limit 3 gives "hel"...
    // with the dots outside the quotes.
    if (size > limit) {
        text += "...";
    }
    return text;
}

std::string shown_name(const std::string& name) {
    std::string text;
    append_escaped(text, name.data(), name.size(), name.size());
    return text;
}

std::string since_start(std::int64_t ns) {
    char stamp[32];
    // Drops the rest below a microsecond: 1234567890 ns becomes 1234567 us, split into 1 and
    // 234567.
    long long us = ns / 1000;
    std::snprintf(stamp, sizeof stamp, "[%5lld.%06lld]", us / 1000000, us % 1000000);
    return stamp;
}

}  // namespace host_kernel
