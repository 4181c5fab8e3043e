// The argument words of every call, by kind, and its properties, as the two call lists
// give them (KERNLIB_SERVICE_CALLS, LIBC_LOWLIB_CALLS): what the host side that follows
// the addresses and carries out the calls derives from, so that a call added to a list is
// checked by the emulator, delivered by the host kernel's client, served and traced
// without another edit.
#pragma once

#include "kernlib/message_port.h"
#include "kernlib/service_calls.h"
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"

namespace call_words {

constexpr int MAX_WORDS = kernlib::MAX_CALL_WORDS;
static_assert(LIBC_COUNT_WORDS(w, w, w, w) == MAX_WORDS, "the lowlib list counts to the limit");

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
        static_assert(sizeof...(Each) <= MAX_WORDS, "a call has at most MAX_WORDS words");
    }

    // Whether one of the words is of this use and size.
    constexpr bool has(Use use, Size size) const {
        for (int i = 0; i < count; ++i) {
            if (word[i].use == use && word[i].size == size) {
                return true;
            }
        }
        return false;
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

// How a call waits for what it needs.
enum class Wait : unsigned char {
    never,     // it is answered at once
    for_ever,  // until what it needs comes
    polls,     // never: what it needs is there, or it fails with E_TMOUT
    timed,     // as word `timeout_word` says: milliseconds, 0 polls, -1 for ever
};

// One property as a list writes it: what it sets, and the word it names.
struct Property {
    enum class Sets : unsigned char { wait, ends_task, writes_console, data_end } sets;
    Wait wait = Wait::never;
    int word = -1;
};

// What a call does beyond its words; none for a number that no stub uses.
struct Properties {
    Wait wait = Wait::never;
    int timeout_word = -1;        // Wait::timed: the word that holds the time-out
    bool ends_task = false;       // it ends the calling task
    bool writes_console = false;  // the string it reads is text for the debug console
    int data_end_word = -1;       // the word that becomes the program's data end, or -1

    constexpr Properties() = default;
    template <typename... Each>
    constexpr explicit Properties(Each... each) {
        (set(each), ...);
    }

  private:
    constexpr void set(const Property& p) {
        switch (p.sets) {
            case Property::Sets::wait:
                wait = p.wait;
                timeout_word = p.wait == Wait::timed ? p.word : timeout_word;
                break;
            case Property::Sets::ends_task:
                ends_task = true;
                break;
            case Property::Sets::writes_console:
                writes_console = true;
                break;
            case Property::Sets::data_end:
                data_end_word = p.word;
                break;
        }
    }
};

// The properties as the lists write them:
//   waits_for_ever        the call waits until what it needs comes
//   polls                 it never waits: it takes what is there or fails with E_TMOUT
//   waits_timed_by(k)     it waits as word k says (milliseconds; 0 polls, -1 for ever)
//   ends_task             it ends the calling task
//   writes_console        the string it reads is shown on the debug console
//   moves_data_end_to(k)  once it succeeds, word k is the end of the program's data area
// A call with none of the first three is answered at once.
namespace properties {
using Sets = Property::Sets;
constexpr Property waits_for_ever = {Sets::wait, Wait::for_ever};
constexpr Property polls = {Sets::wait, Wait::polls};
constexpr Property ends_task = {Sets::ends_task};
constexpr Property writes_console = {Sets::writes_console};
constexpr Property waits_timed_by(int word) { return {Sets::wait, Wait::timed, word}; }
constexpr Property moves_data_end_to(int word) { return {Sets::data_end, Wait::never, word}; }
}  // namespace properties

constexpr Words kernel_call(int call) {
    using namespace kinds;
    switch (call) {
#define CALL_WORDS_CASE(name, number, words, properties) \
    case number:                                         \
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

#define CALL_PROPERTIES_CASE(name, number, words, properties) \
    case number:                                              \
        return Properties properties;

constexpr Properties kernel_properties(int call) {
    using namespace properties;
    switch (call) {
        KERNLIB_SERVICE_CALLS(CALL_PROPERTIES_CASE)
        default:
            return Properties();
    }
}

constexpr Properties lowlib_properties(int call) {
    using namespace properties;
    switch (call) {
        LIBC_LOWLIB_CALLS(CALL_PROPERTIES_CASE)
#undef CALL_PROPERTIES_CASE
        default:
            return Properties();
    }
}

#define CALL_WORDS_NUMBER(name, number, words, properties) number,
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

// A time-out or a data end is a value word of the call.
constexpr bool well_formed(const Properties& call, const Words& words) {
    auto value = [&](int word) {
        return word >= 0 && word < words.count && words.word[word].use == Use::value;
    };
    return (call.wait == Wait::timed) == (call.timeout_word >= 0) &&
           (call.timeout_word < 0 || value(call.timeout_word)) &&
           (call.data_end_word < 0 || value(call.data_end_word));
}

#define CALL_WORDS_CHECK(name, number, words, properties)                                \
    static_assert(well_formed(kernel_call(number), kernlib::service_call_words(number)), \
                  #name "'s words refer to words it does not have");                     \
    static_assert(well_formed(kernel_properties(number), kernel_call(number)),           \
                  #name "'s properties refer to words it does not have");
KERNLIB_SERVICE_CALLS(CALL_WORDS_CHECK)
#undef CALL_WORDS_CHECK
#define CALL_WORDS_CHECK(name, number, words, properties)                            \
    static_assert(well_formed(lowlib_call(number), libc::lowlib_call_words(number)), \
                  #name "'s words refer to words it does not have");                 \
    static_assert(well_formed(lowlib_properties(number), lowlib_call(number)),       \
                  #name "'s properties refer to words it does not have");
LIBC_LOWLIB_CALLS(CALL_WORDS_CHECK)
#undef CALL_WORDS_CHECK

static_assert(kernel_call(kernlib::fn::cre_mbf).word[1].amount == sizeof(kernlib::mbf_packet));

}  // namespace call_words
