// The memory that each call's argument words name, and the access the host side needs on
// it, from the kinds of the words in the call lists (call_words.h), so that the gate layer
// can check every address before a host backend follows it.
#pragma once

#include <cstdint>

#include "call_words.h"
#include "machine/program_memory.h"

namespace emulator {

constexpr int MAX_CALL_WORDS = call_words::MAX_WORDS;
constexpr int MAX_NAMED_RANGES = call_words::most_named_words();

enum class Extent {
    bytes,    // size bytes
    string,   // up to and with its NUL, at most size bytes (the host reads no more)
    message,  // a received message: its length is what the call stores in the range that
              // follows (the size word), at most size bytes
};

struct NamedRange {
    int word;  // the argument word that holds the address
    std::uint32_t size;
    Need need;
    Extent extent;
};

struct CallRanges {
    NamedRange ranges[MAX_NAMED_RANGES];
    int count = 0;
};

// words: the call's argument words. A length word that is 0 or negative names nothing
// (the host side refuses such a length without touching memory); a number that no stub
// uses names nothing, nor does an address that the host side never follows (cre_tsk's
// packet: the host kernel only reserves the id).
CallRanges kernel_call_ranges(int number, const int* words);
CallRanges lowlib_call_ranges(int number, const int* words);

// Whether the range lies in memory that the program has mapped with the access it needs:
// all of its bytes; for a string, its bytes up to the NUL or the limit, whichever comes
// first; for a message, its first byte (a message has one at least; the rest is known
// only once it has come).
bool range_allowed(const ProgramMemory& memory, const NamedRange& range, const int* words);

}  // namespace emulator
