// The POSIX layer's calls: one list of numbers and argument words, shared by the stubs,
// the host layer, the emulator, the fakes and the trace.
#pragma once

// X(name, function number, (argument words), (properties)): the words in the order the
// stub passes them, each by its kind: a value, an address of bytes that the call reads or
// writes (and how many), an out-word. The properties: ends_task; moves_data_end_to(k):
// word k is the program's new data end once the call succeeds. The product only counts
// the words; the host side, which must follow the addresses, gives kinds and properties
// their meaning (platform/call_words/call_words.h).
// fcntl's record is the terminal's window size.
#define LIBC_LOWLIB_CALLS(X)                                                   \
    X(close, 5, (value), ())                                                   \
    X(exit, 9, (value), (ends_task))                                           \
    X(fcntl, 10, (value, value, writes_if(1, libc::FCNTL_GET_WINSIZE, 8)), ()) \
    X(open, 23, (value, reads_count_in(0), value, value), ())                  \
    X(read, 25, (value, writes_count_in(2), value), ())                        \
    X(write, 39, (value, reads_count_in(2), value), ())                        \
    X(brk, 40, (value), (moves_data_end_to(0)))

// The number of words in a parenthesized list of them (at most four).
#define LIBC_COUNT_WORDS(...) (0 __VA_OPT__(+LIBC_PICK_COUNT(__VA_ARGS__, 4, 3, 2, 1)))
#define LIBC_PICK_COUNT(a, b, c, d, n, ...) n

namespace libc {

static_assert(sizeof(int) == 4 && sizeof(void*) == 4, "the lowlib interface is 32-bit");

namespace lowlib_fn {
#define LIBC_DEFINE_FN(name, number, words, properties) constexpr int name = number;
LIBC_LOWLIB_CALLS(LIBC_DEFINE_FN)
#undef LIBC_DEFINE_FN
}  // namespace lowlib_fn

constexpr int lowlib_call_words(int number) {
    switch (number) {
#define LIBC_WORDS_CASE(name, number, words, properties) \
    case number:                                         \
        return LIBC_COUNT_WORDS words;
        LIBC_LOWLIB_CALLS(LIBC_WORDS_CASE)
#undef LIBC_WORDS_CASE
        default:
            return -1;
    }
}

constexpr const char* lowlib_call_name(int number) {
    switch (number) {
#define LIBC_NAME_CASE(name, number, words, properties) \
    case number:                                        \
        return #name;
        LIBC_LOWLIB_CALLS(LIBC_NAME_CASE)
#undef LIBC_NAME_CASE
        default:
            return nullptr;
    }
}

// The layer leaves its error number here, negated.
constexpr unsigned ERROR_WORD_ADDRESS = 0x7FFF0020;

// Enters the layer, then sets errno from the error word, after every call.
int call_lowlib(int number, int* args);

inline int to_lowlib_word(int w) { return w; }
inline int to_lowlib_word(unsigned w) { return static_cast<int>(w); }
template <typename T>
inline int to_lowlib_word(T* p) {
    return static_cast<int>(reinterpret_cast<unsigned>(p));
}

template <typename... Args>
inline int lowlib_call(int number, Args... args) {
    int block[sizeof...(Args) > 0 ? sizeof...(Args) : 1] = {to_lowlib_word(args)...};
    return call_lowlib(number, block);
}

// As above, for a stub: it passes the words that the list gives its call.
template <int number, typename... Args>
inline int lowlib_call(Args... args) {
    static_assert(lowlib_call_words(number) == sizeof...(Args),
                  "a stub passes the words that the list gives its call");
    return lowlib_call(number, args...);
}

}  // namespace libc
