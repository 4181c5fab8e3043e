#include "gates/call_ranges.h"

#include <cstring>

#include "call_words.h"
#include "machine/guest_layout.h"

namespace emulator {
namespace {

// The gate layer takes a message's length from the range after it.
constexpr bool length_follows_message(const call_words::Words& call) {
    for (int i = 0; i < call.count; ++i) {
        if (call.word[i].size == call_words::Size::message && call.word[i].amount != i + 1) {
            return false;
        }
    }
    return true;
}
#define EMULATOR_CHECK_MESSAGE(name, number, words, properties)                \
    static_assert(length_follows_message(call_words::kernel_call(number)) &&   \
                      length_follows_message(call_words::lowlib_call(number)), \
                  #name "'s message length must be the word after the message");
KERNLIB_SERVICE_CALLS(EMULATOR_CHECK_MESSAGE)
LIBC_LOWLIB_CALLS(EMULATOR_CHECK_MESSAGE)
#undef EMULATOR_CHECK_MESSAGE

// A string (dbg_puts's): the host kernel takes one of at most MAX_MESSAGE bytes and looks
// at one byte more to see that it ends.
constexpr std::uint32_t STRING_LIMIT = call_words::MAX_MESSAGE + 1;
constexpr std::uint32_t MESSAGE_LIMIT = call_words::MAX_MESSAGE;

struct Builder {
    CallRanges ranges;

    Builder& add(int word, std::uint32_t size, Need need, Extent extent = Extent::bytes) {
        ranges.ranges[ranges.count++] = {word, size, need, extent};
        return *this;
    }
    // A length word: nothing when it is 0 or negative.
    Builder& add_counted(int word, int length, Need need) {
        return length > 0 ? add(word, static_cast<std::uint32_t>(length), need) : *this;
    }
};

const char* host(std::uint32_t address) {
    return reinterpret_cast<const char*>(std::uintptr_t{address});
}

// Page by page, so that no byte beyond the NUL needs to be the program's.
bool string_allowed(const ProgramMemory& memory, std::uint32_t address, std::uint32_t limit) {
    std::uint32_t scanned = 0;
    while (scanned < limit) {
        std::uint32_t at = address + scanned;
        std::uint32_t chunk = PAGE_SIZE - (at % PAGE_SIZE);
        chunk = chunk < limit - scanned ? chunk : limit - scanned;
        if (at < address || !memory.allows(at, chunk, Need::read)) {
            return false;  // wrapped, or not the program's
        }
        if (std::memchr(host(at), '\0', chunk) != nullptr) {
            return true;
        }
        scanned += chunk;
    }
    return true;
}

// In the order of the words, so that a received message comes before the out-word that
// takes its length (a word of the same call that follows it).
CallRanges ranges_of(const call_words::Words& call, const int* words) {
    using call_words::Size;
    Builder b;
    for (int i = 0; i < call.count; ++i) {
        const call_words::Word& w = call.word[i];
        if (!w.names_memory(words)) {
            continue;
        }
        Need need = w.use == call_words::Use::read ? Need::read : Need::write;
        switch (w.size) {
            case Size::fixed:
                b.add(i, static_cast<std::uint32_t>(w.amount), need);
                break;
            case Size::counted:
                b.add_counted(i, words[w.amount], need);
                break;
            case Size::string:
                b.add(i, STRING_LIMIT, need, Extent::string);
                break;
            case Size::message:
                b.add(i, MESSAGE_LIMIT, need, Extent::message);
                break;
            case Size::none:
                break;
        }
    }
    return b.ranges;
}

}  // namespace

CallRanges kernel_call_ranges(int number, const int* words) {
    return ranges_of(call_words::kernel_call(number), words);
}

CallRanges lowlib_call_ranges(int number, const int* words) {
    return ranges_of(call_words::lowlib_call(number), words);
}

bool range_allowed(const ProgramMemory& memory, const NamedRange& range, const int* words) {
    std::uint32_t address = static_cast<std::uint32_t>(words[range.word]);
    switch (range.extent) {
        case Extent::string:
            return string_allowed(memory, address, range.size);
        case Extent::message:
            return memory.allows(address, 1, range.need);
        case Extent::bytes:
            break;
    }
    return memory.allows(address, range.size, range.need);
}

}  // namespace emulator
