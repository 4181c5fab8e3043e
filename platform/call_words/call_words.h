// The argument words of every call, by kind, as the two call lists give them
// (KERNLIB_SERVICE_CALLS, LIBC_LOWLIB_CALLS): what the host side that follows the
// addresses derives from, so that a call added to a list is checked by the emulator,
// delivered by the host kernel's client and traced without another edit.
#pragma once

#include "kernlib/message_port.h"
#include "kernlib/service_calls.h"
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"

namespace call_words {

constexpr int MAX_WORDS = 4;

// The most bytes that one call carries in a message or a string (a message and maxmsz, a
// dbg_puts string without its NUL): the host kernel's limit, which the emulator checks too.
constexpr kernlib::W MAX_MESSAGE = 65536;

// What a word is to its call.
enum class Use : unsigned char {
    value,     // a plain value
    address,   // an address that the host side passes on but never follows
    read,      // the address of bytes that the call reads
    written,   // the address of bytes that the call fills
    out_word,  // the address of one word that the call stores
};

// How many bytes an address word names.
enum class Size : unsigned char {
    none,     // a value, or an address never followed
    fixed,    // `amount` bytes
    counted,  // as many as word `amount` holds; none when that is 0 or less
    string,   // up to and with its NUL
    message,  // a received message: its length is what the call stores at word `amount`
};

struct Word {
    Use use = Use::value;
    Size size = Size::none;
    int amount = 0;
    // The word names memory only while word `if_word` holds `if_value`; -1: always.
    int if_word = -1;
    int if_value = 0;

    constexpr bool is_address() const { return use != Use::value; }
    // Whether the call, with these argument words, follows this one to memory.
    constexpr bool names_memory(const int* words) const {
        return use != Use::value && use != Use::address &&
               (if_word < 0 || words[if_word] == if_value);
    }
};

// A call's words in order; none for a number that no stub uses.
struct Words {
    int count = 0;
    Word word[MAX_WORDS] = {};

    constexpr Words() = default;
    template <typename... Each>
    constexpr explicit Words(Each... each) : count(sizeof...(Each)), word{each...} {
        static_assert(sizeof...(Each) <= MAX_WORDS, "a call has at most four words");
    }
};

// The kinds as the lists write them:
//   value                a plain value
//   address              an address that the host side passes on but never follows
//   reads(n)             the address of n bytes that the call reads
//   reads_count_in(k)    the address of as many bytes as word k says (none for 0 or less)
//   reads_string         the address of a string that the call reads up to its NUL
//   writes(n)            the address of n bytes that the call fills
//   writes_count_in(k)   the address of at most as many bytes as word k says
//   writes_if(k, v, n)   writes(n) while word k holds v, else nothing followed
//   receives_message(k)  the address of a received message; its length goes to word k
//   out_word             the address of one word that the call stores
namespace kinds {
constexpr Word value = {};
constexpr Word address = {Use::address};
constexpr Word out_word = {Use::out_word, Size::fixed, 4};
constexpr Word reads_string = {Use::read, Size::string};
constexpr Word reads(int bytes) { return {Use::read, Size::fixed, bytes}; }
constexpr Word reads_count_in(int word) { return {Use::read, Size::counted, word}; }
constexpr Word writes(int bytes) { return {Use::written, Size::fixed, bytes}; }
constexpr Word writes_count_in(int word) { return {Use::written, Size::counted, word}; }
constexpr Word writes_if(int word, int holds, int bytes) {
    return {Use::written, Size::fixed, bytes, word, holds};
}
constexpr Word receives_message(int length_word) {
    return {Use::written, Size::message, length_word};
}
}  // namespace kinds

constexpr Words kernel_call(int call) {
    using namespace kinds;
    switch (call) {
#define CALL_WORDS_CASE(name, number, words) \
    case number:                             \
        return Words words;
        KERNLIB_SERVICE_CALLS(CALL_WORDS_CASE)
        default:
            return Words();
    }
}

constexpr Words lowlib_call(int call) {
    using namespace kinds;
    switch (call) {
        LIBC_LOWLIB_CALLS(CALL_WORDS_CASE)
#undef CALL_WORDS_CASE
        default:
            return Words();
    }
}

#define CALL_WORDS_NUMBER(name, number, words) number,
constexpr int KERNEL_CALLS[] = {KERNLIB_SERVICE_CALLS(CALL_WORDS_NUMBER)};
constexpr int LOWLIB_CALLS[] = {LIBC_LOWLIB_CALLS(CALL_WORDS_NUMBER)};
#undef CALL_WORDS_NUMBER

// How many words of one call name memory, at most, over both lists.
constexpr int most_named_words() {
    int most = 0;
    auto count = [&](const Words& call) {
        int named = 0;
        for (int i = 0; i < call.count; ++i) {
            named += call.word[i].use != Use::value && call.word[i].use != Use::address;
        }
        most = named > most ? named : most;
    };
    for (int number : KERNEL_CALLS) {
        count(kernel_call(number));
    }
    for (int number : LOWLIB_CALLS) {
        count(lowlib_call(number));
    }
    return most;
}

// A count, a message's length or a condition is a word of the same call, of the kind
// that can hold it.
constexpr bool well_formed(const Words& call, int count) {
    if (call.count != count) {
        return false;
    }
    auto is = [&](int word, Use use) {
        return word >= 0 && word < call.count && call.word[word].use == use;
    };
    for (int i = 0; i < call.count; ++i) {
        const Word& w = call.word[i];
        if ((w.size == Size::counted && !is(w.amount, Use::value)) ||
            (w.size == Size::message && !is(w.amount, Use::out_word)) ||
            (w.if_word >= 0 && !is(w.if_word, Use::value))) {
            return false;
        }
    }
    return true;
}

#define CALL_WORDS_CHECK(name, number, words)                                            \
    static_assert(well_formed(kernel_call(number), kernlib::service_call_words(number)), \
                  #name "'s words refer to words it does not have");
KERNLIB_SERVICE_CALLS(CALL_WORDS_CHECK)
#undef CALL_WORDS_CHECK
#define CALL_WORDS_CHECK(name, number, words)                                        \
    static_assert(well_formed(lowlib_call(number), libc::lowlib_call_words(number)), \
                  #name "'s words refer to words it does not have");
LIBC_LOWLIB_CALLS(CALL_WORDS_CHECK)
#undef CALL_WORDS_CHECK

static_assert(kernel_call(kernlib::fn::cre_mbf).word[1].amount == sizeof(kernlib::mbf_packet));

}  // namespace call_words
