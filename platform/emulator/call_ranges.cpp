/*
 * Works out which stretches of memory a call names and whether the program's memory allows their
 * use. From a call number and its argument words, kernel_call_ranges and lowlib_call_ranges build
 * a list of ranges, each holding the index of the address word rather than the address.
 * range_allowed therefore needs the same words again: it looks the address up there and asks
 * ProgramMemory. A number without a case adds no range.
 */
#include "call_ranges.h"

#include <cstring>

#include "guest_layout.h"
#include "host_kernel/protocol.h"
#include "kernlib/message_port.h"
#include "kernlib/service_calls.h"
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"

namespace emulator {
namespace {

#define EMULATOR_CHECK_WORDS(name, number, words) \
    static_assert((words) <= MAX_CALL_WORDS, #name " has too many words");
KERNLIB_SERVICE_CALLS(EMULATOR_CHECK_WORDS)
LIBC_LOWLIB_CALLS(EMULATOR_CHECK_WORDS)
#undef EMULATOR_CHECK_WORDS

constexpr std::uint32_t WORD = 4;
// dbg_puts: the host kernel takes a string of at most MAX_MESSAGE bytes and looks at one
// byte more to see that it ends.
constexpr std::uint32_t STRING_LIMIT = host_kernel::MAX_MESSAGE + 1;
constexpr std::uint32_t MESSAGE_LIMIT = host_kernel::MAX_MESSAGE;
// fcntl's window-size record: four 16-bit fields.
constexpr std::uint32_t WINDOW_SIZE_RECORD = 8;

struct Builder {
    CallRanges ranges;

    // Returns the builder so that a call naming two ranges can chain them, as the receiving calls
    // do. word is an index into the argument words, not an address.
    Builder& add(int word, std::uint32_t size, Need need, Extent extent = Extent::bytes) {
        ranges.ranges[ranges.count++] = {word, size, need, extent};
        return *this;
    }
    // A length word: nothing when it is 0 or negative.
    Builder& add_counted(int word, int length, Need need) {
        // The test comes before the cast, which would turn a length of -1 into 4294967295 bytes.
        return length > 0 ? add(word, static_cast<std::uint32_t>(length), need) : *this;
    }
};

// A program's address is used as a pointer as it stands, so its memory has to lie at the same
// addresses in this process.
const char* host(std::uint32_t address) {
    return reinterpret_cast<const char*>(std::uintptr_t{address});
}

// Page by page, so that no byte beyond the NUL needs to be the program's.
bool string_allowed(const ProgramMemory& memory, std::uint32_t address, std::uint32_t limit) {
    std::uint32_t scanned = 0;
    while (scanned < limit) {
        std::uint32_t at = address + scanned;
        // The first chunk ends with its page, so later ones start on a page boundary. With pages
        // of 4096 bytes, address 0x1ff0 gives 16 bytes, then 4096 at a time, the last cut to what
        // is left of limit.
        std::uint32_t chunk = PAGE_SIZE - (at % PAGE_SIZE);
        chunk = chunk < limit - scanned ? chunk : limit - scanned;
        // The permission has to be settled before memchr, which reads the bytes directly.
        if (at < address || !memory.allows(at, chunk, Need::read)) {
            return false;  // wrapped, or not the program's
        }
        if (std::memchr(host(at), '\0', chunk) != nullptr) {
            return true;
        }
        scanned += chunk;
    }
    // All of limit is readable but holds no NUL: the range is allowed, and refusing the string for
    // its length is left to the host kernel.
    return true;
}

}  // namespace

CallRanges kernel_call_ranges(int number, const int* words) {
    namespace fn = kernlib::fn;
    Builder b;
    switch (number) {
        case fn::get_tid:
        case fn::can_wup:
            b.add(0, WORD, Need::write);
            break;
        case fn::ref_tsk:
            b.add(0, sizeof(host_kernel::ref_tsk_packet), Need::write);
            break;
        case fn::cre_mbf:
            b.add(1, sizeof(kernlib::mbf_packet), Need::read);
            break;
        case fn::snd_mbf:
        case fn::psnd_mbf:
        case fn::tsnd_mbf:
            // Word 1 is the length of the message at word 2; an empty message names no memory.
            b.add_counted(2, words[1], Need::read);
            break;
        case fn::rcv_mbf:
        case fn::prcv_mbf:
        case fn::trcv_mbf:
            // Two ranges: the message goes to word 0's address, and its length to the single word
            // at word 1's address.
            b.add(0, MESSAGE_LIMIT, Need::write, Extent::message).add(1, WORD, Need::write);
            break;
        case fn::dbg_puts:
            b.add(0, STRING_LIMIT, Need::read, Extent::string);
            break;
        default:
            break;
    }
    return b.ranges;
}

CallRanges lowlib_call_ranges(int number, const int* words) {
    namespace fn = libc::lowlib_fn;
    Builder b;
    switch (number) {
        case fn::open:
            // The stub passes the path's length ahead of the path. Only that many bytes are
            // covered, not the NUL behind them.
            b.add_counted(1, words[0], Need::read);
            break;
        case fn::read:
            b.add_counted(1, words[2], Need::write);
            break;
        case fn::write:
            b.add_counted(1, words[2], Need::read);
            break;
        case fn::fcntl:
            // Other commands do not have word 2 treated as an address, so a plain value there is
            // not refused.
            if (words[1] == libc::FCNTL_GET_WINSIZE) {
                b.add(2, WINDOW_SIZE_RECORD, Need::write);
            }
            break;
        default:
            break;
    }
    return b.ranges;
}

bool range_allowed(const ProgramMemory& memory, const NamedRange& range, const int* words) {
    std::uint32_t address = static_cast<std::uint32_t>(words[range.word]);
    switch (range.extent) {
        case Extent::string:
            return string_allowed(memory, address, range.size);
        case Extent::message:
            // The length is known only once a message has come, so just the first byte is tested;
            // range.size is only the upper bound.
            return memory.allows(address, 1, range.need);
        case Extent::bytes:
            break;
    }
    return memory.allows(address, range.size, range.need);
}

}  // namespace emulator
