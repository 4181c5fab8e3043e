// libFuzzer target: libc's printf and kernlib's dbg_printf with arbitrary formats and
// argument words, checked against the model of their conversion rules. The format and
// every string are heap blocks of exactly their size, NUL included, so AddressSanitizer
// reports a read past a NUL.
//
// Input: the format, up to its NUL; a byte giving the number of argument words (modulo
// 17); a byte choosing what write answers; the words, 4 bytes each, little-endian; the
// rest, split at its NULs, the strings. A word taken by a %s is replaced by the address
// of string number (word modulo the number of strings).
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "input_reader.h"
#include "kernlib/service_calls.h"
#include "kernlib/sys_debug.h"
#include "libc/file.h"
#include "libc/lowlib_calls.h"
#include "libc/start.h"
#include "libc/stdlib.h"
#include "platform_gate.h"
#include "printf_model.h"

namespace {

using fuzzing::FormatItem;
using fuzzing::InputReader;
using fuzzing::Printer;

constexpr int WORDS = 16;  // passed to every call; the format is cut before a 17th

struct Write {
    int fd;
    std::string bytes;
};

std::vector<Write> writes;
std::vector<std::string> console_calls;
uint8_t write_answer = 0;

volatile int* error_word() {
    return reinterpret_cast<volatile int*>(static_cast<uintptr_t>(libc::ERROR_WORD_ADDRESS));
}

// What write answers does not matter to the printers, which never look at it.
int lowlib(int number, int* args) {
    FUZZ_CHECK(number == libc::lowlib_fn::write, "printf made lowlib call %d", number);
    int length = args[2];
    FUZZ_CHECK(length >= 0 && length <= libc::FILE_BUFSIZE, "a write of %d bytes", length);
    const char* bytes = reinterpret_cast<const char*>(static_cast<uintptr_t>(args[1]));
    writes.push_back({args[0], std::string(bytes, static_cast<size_t>(length))});
    switch (write_answer % 3) {
        case 0:
            *error_word() = 0;
            return length;
        case 1:
            *error_word() = -5;
            return -1;
        default:
            *error_word() = -11;
            return 0;
    }
}

int kernel(int number, int* args) {
    FUZZ_CHECK(number == kernlib::fn::dbg_puts, "dbg_printf made kernel call %d", number);
    console_calls.emplace_back(reinterpret_cast<const char*>(static_cast<uintptr_t>(args[0])));
    return kernlib::E_OK;
}

// A NUL-terminated copy in a block of exactly its size.
std::unique_ptr<char[]> exact_string(const void* bytes, size_t length) {
    std::unique_ptr<char[]> block(new char[length + 1]);
    std::memcpy(block.get(), bytes, length);
    block[length] = '\0';
    return block;
}

template <typename Print, size_t... I>
void call_with_words(Print print, const char* fmt, const int32_t* words,
                     std::index_sequence<I...>) {
    print(fmt, words[I]...);
}

template <typename Print>
void call_with_words(Print print, const char* fmt, const int32_t* words) {
    call_with_words(print, fmt, words, std::make_index_sequence<WORDS>());
}

void check_stream(const std::vector<std::string>& expected) {
    std::string text;
    for (const Write& write : writes) {
        FUZZ_CHECK(write.fd == 1, "a write to descriptor %d", write.fd);
        size_t newline = write.bytes.find('\n');
        FUZZ_CHECK(newline == std::string::npos || newline + 1 == write.bytes.size(),
                   "a write of %zu bytes goes on after its newline at %zu", write.bytes.size(),
                   newline);
        text += write.bytes;
    }
    std::string expected_text;
    for (const std::string& bytes : expected) {
        expected_text += bytes;
    }
    FUZZ_CHECK(text == expected_text, "printf wrote \"%s\", expected \"%s\"", text.c_str(),
               expected_text.c_str());
    FUZZ_CHECK(writes.size() == expected.size(), "%zu writes, expected %zu", writes.size(),
               expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        FUZZ_CHECK(writes[i].bytes == expected[i], "write %zu has %zu bytes, expected %zu", i,
                   writes[i].bytes.size(), expected[i].size());
    }
    FUZZ_CHECK(libc::__file_table__[1].count == 0, "%d bytes left waiting after printf",
               libc::__file_table__[1].count);
}

void check_debug(const std::vector<std::string>& expected) {
    FUZZ_CHECK(console_calls.size() == expected.size(), "%zu dbg_puts calls, expected %zu",
               console_calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        FUZZ_CHECK(console_calls[i] == expected[i],
                   "dbg_puts call %zu passed \"%s\", expected \"%s\"", i, console_calls[i].c_str(),
                   expected[i].c_str());
    }
}

}  // namespace

// The stream table lives with the start-up code, which needs a program.
int libc::main(int, char**, char**) {
    FUZZ_CHECK(false, "%s", "no program runs here");
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    void* page = reinterpret_cast<void*>(libc::ERROR_WORD_ADDRESS & ~0xFFFu);
    void* got = mmap(page, 4096, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    FUZZ_CHECK(got == page, "%s", "cannot map the error word's page");
    platform::install_lowlib_backend(lowlib);
    platform::install_kernel_backend(kernel);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    size_t format_length = 0;
    const uint8_t* format = input.until_nul(&format_length);
    int given = input.byte() % (WORDS + 1);
    write_answer = input.byte();
    int32_t words[WORDS] = {};
    for (int i = 0; i < given; ++i) {
        words[i] = input.word();
    }
    std::vector<std::string> strings;
    do {
        size_t length = 0;
        const uint8_t* bytes = input.until_nul(&length);
        strings.emplace_back(reinterpret_cast<const char*>(bytes), length);
    } while (!input.empty());
    std::vector<std::unique_ptr<char[]>> string_blocks;
    for (const std::string& s : strings) {
        string_blocks.push_back(exact_string(s.data(), s.size()));
    }

    for (Printer printer : {Printer::stream, Printer::debug}) {
        size_t walked = 0;
        std::vector<FormatItem> items = fuzzing::parse_format(
            printer, reinterpret_cast<const char*>(format), format_length, WORDS, &walked);
        std::unique_ptr<char[]> fmt = exact_string(format, walked);

        // The words as this printer takes them: its %s positions hold string addresses.
        int32_t args[WORDS];
        std::memcpy(args, words, sizeof(args));
        fuzzing::ArgumentTexts texts(WORDS);
        for (const FormatItem& item : items) {
            if (item.kind == FormatItem::conversion && item.byte == 's') {
                size_t pick = static_cast<uint32_t>(words[item.argument]) % strings.size();
                args[item.argument] = kernlib::address_word(string_blocks[pick].get());
                texts[item.argument] = strings[pick];
            }
        }

        if (printer == Printer::stream) {
            libc::init_device();
            writes.clear();
            call_with_words([](const char* f, auto... w) { libc::printf(f, w...); }, fmt.get(),
                            args);
            check_stream(fuzzing::stream_writes(items, words, texts));
        } else {
            console_calls.clear();
            call_with_words([](const char* f, auto... w) { kernlib::dbg_printf(f, w...); },
                            fmt.get(), args);
            check_debug(fuzzing::debug_calls(items, words, texts));
        }
    }
    return 0;
}
