#include "printf_model.h"

#include <cstdio>
#include <cstring>

namespace fuzzing {
namespace {

constexpr size_t STREAM_BUFFER = 1024;

bool takes_word(Printer printer, char select) {
    return select != '\0' &&
           std::strchr(printer == Printer::stream ? "doxs" : "dxs", select) != nullptr;
}

// The digits of a conversion by the host's own printf, upper-case hexadecimal.
std::string number_text(char conversion, int32_t word) {
    char text[16];
    if (conversion == 'd') {
        std::snprintf(text, sizeof(text), "%d", static_cast<int>(word));
    } else {
        std::snprintf(text, sizeof(text), conversion == 'o' ? "%o" : "%X",
                      static_cast<unsigned>(word));
    }
    return text;
}

}  // namespace

std::vector<FormatItem> parse_format(Printer printer, const char* fmt, size_t length, int max_words,
                                     size_t* walked) {
    std::vector<FormatItem> items;
    int words = 0;
    size_t i = 0;
    while (i < length) {
        if (fmt[i] != '%') {
            items.push_back({FormatItem::literal, fmt[i], 0});
            ++i;
            continue;
        }
        if (i + 1 == length) {
            // A lone % at the end prints itself.
            items.push_back({FormatItem::percent, '%', 0});
            ++i;
            break;
        }
        char select = fmt[i + 1];
        if (!takes_word(printer, select)) {
            // The selecting byte is dropped and no word is taken.
            items.push_back({FormatItem::percent, '%', 0});
        } else if (words == max_words) {
            break;
        } else {
            items.push_back({FormatItem::conversion, select, words++});
        }
        i += 2;
    }
    *walked = i;
    return items;
}

std::vector<std::string> stream_writes(const std::vector<FormatItem>& items, const int32_t* words,
                                       const ArgumentTexts& texts) {
    std::vector<std::string> writes;
    std::string waiting;
    auto flush = [&] {
        writes.push_back(waiting);
        waiting.clear();
    };
    // A newline or a full buffer goes out at once.
    auto put = [&](char c) {
        waiting += c;
        if (c == '\n' || waiting.size() == STREAM_BUFFER) {
            flush();
        }
    };
    for (const FormatItem& item : items) {
        switch (item.kind) {
            case FormatItem::literal:
                put(item.byte);
                break;
            case FormatItem::percent:
                put('%');
                break;
            case FormatItem::conversion:
                if (item.byte == 's') {
                    // Written with fputs, which flushes after the string.
                    for (char c : texts[item.argument]) {
                        put(c);
                    }
                    flush();
                } else {
                    for (char c : number_text(item.byte, words[item.argument])) {
                        put(c);
                    }
                }
                break;
        }
    }
    flush();  // printf's own, made even when nothing waits
    return writes;
}

std::vector<std::string> debug_calls(const std::vector<FormatItem>& items, const int32_t* words,
                                     const ArgumentTexts& texts) {
    std::vector<std::string> calls;
    for (const FormatItem& item : items) {
        switch (item.kind) {
            case FormatItem::literal:
                calls.emplace_back(1, item.byte);
                break;
            case FormatItem::percent:
                calls.emplace_back("%");
                break;
            case FormatItem::conversion:
                if (item.byte == 's') {
                    calls.push_back(texts[item.argument]);  // the whole string in one call
                } else {
                    // The minus sign and every digit are calls of their own.
                    for (char c : number_text(item.byte, words[item.argument])) {
                        calls.emplace_back(1, c);
                    }
                }
                break;
        }
    }
    return calls;
}

}  // namespace fuzzing
