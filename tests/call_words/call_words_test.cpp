// Every call of both lists, walked: what the host kernel's client sends, refuses and stores,
// what the emulator checks and what the trace shows as an address are the same words of
// the same kinds, those the list gives the call.
#include "call_words.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "call_delivery.h"
#include "gates/call_ranges.h"
#include "trace.h"

namespace {

namespace hk = host_kernel;
using call_words::Size;
using call_words::Use;
using call_words::Words;
using emulator::Extent;
using emulator::Need;

constexpr int COUNT_WORD = 7;  // every value word: a count of 7 bytes where it is one
constexpr std::size_t STRING_LENGTH = 5;
constexpr std::size_t BUFFER = 64;

// A buffer for each word: a string of five bytes, then bytes that no answer stores.
struct Memory {
    char bytes[emulator::MAX_CALL_WORDS][BUFFER];
    Memory() {
        for (auto& b : bytes) {
            std::memset(b, '.', BUFFER);
            std::memcpy(b, "text", 4);
            b[4] = 'x';
            b[STRING_LENGTH] = '\0';
        }
    }
};

hk::W word_of(const void* p) { return static_cast<hk::W>(reinterpret_cast<std::uintptr_t>(p)); }

// The words of a call: a value (7) or the address of the word's own buffer; with
// `conditions`, each word that another depends on holds what that one needs.
std::vector<hk::W> words_for(const Words& call, Memory& memory, bool conditions) {
    std::vector<hk::W> words(emulator::MAX_CALL_WORDS, 0);
    for (int i = 0; i < call.count; ++i) {
        words[i] = call.word[i].is_address() ? word_of(memory.bytes[i]) : COUNT_WORD;
    }
    for (int i = 0; i < call.count; ++i) {
        if (conditions && call.word[i].if_word >= 0) {
            words[call.word[i].if_word] = call.word[i].if_value;
        }
    }
    return words;
}

// The words that the trace shows in hexadecimal.
std::set<int> traced_addresses(hk::FN number, int count, const std::vector<hk::W>& words) {
    std::string text = hk::format_call(number, count, words.data());
    std::string inside = text.substr(text.find('(') + 1);
    inside.pop_back();
    std::set<int> found;
    std::stringstream list(inside);
    std::string word;
    for (int i = 0; std::getline(list, word, ','); ++i) {
        if (word.find("0x") != std::string::npos) {
            found.insert(i);
        }
    }
    return found;
}

struct Checked {
    std::set<int> read, written;
    std::vector<emulator::NamedRange> ranges;
};

Checked emulator_checks(bool kernel, int number, const std::vector<hk::W>& words) {
    emulator::CallRanges ranges = kernel ? emulator::kernel_call_ranges(number, words.data())
                                         : emulator::lowlib_call_ranges(number, words.data());
    Checked checked;
    for (int i = 0; i < ranges.count; ++i) {
        const emulator::NamedRange& r = ranges.ranges[i];
        (r.need == Need::read ? checked.read : checked.written).insert(r.word);
        checked.ranges.push_back(r);
    }
    return checked;
}

// The words whose null address makes the client refuse the call without sending it.
std::set<int> refused_when_null(hk::FN number, const std::vector<hk::W>& words) {
    std::set<int> refused;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::vector<hk::W> with_null = words;
        with_null[i] = 0;
        if (hk::describe_call(number, with_null.data()).refused == kernlib::E_MACV) {
            refused.insert(static_cast<int>(i));
        }
    }
    return refused;
}

// The words whose buffers are no longer as Memory made them.
std::set<int> changed(const Memory& memory) {
    const Memory untouched;
    std::set<int> found;
    for (int i = 0; i < emulator::MAX_CALL_WORDS; ++i) {
        if (std::memcmp(memory.bytes[i], untouched.bytes[i], BUFFER) != 0) {
            found.insert(i);
        }
    }
    return found;
}

std::set<int> words_of_use(const Words& call, std::initializer_list<Use> uses,
                           const std::vector<hk::W>& words) {
    std::set<int> found;
    for (int i = 0; i < call.count; ++i) {
        for (Use use : uses) {
            if (call.word[i].use == use && call.word[i].names_memory(words.data())) {
                found.insert(i);
            }
        }
    }
    return found;
}

// How many bytes the emulator checks for a word of this kind, given the words.
void expect_range_fits_kind(const emulator::NamedRange& r, const call_words::Word& w,
                            const std::vector<hk::W>& words) {
    switch (w.size) {
        case Size::fixed:
            EXPECT_EQ(r.extent, Extent::bytes);
            EXPECT_EQ(r.size, static_cast<std::uint32_t>(w.amount));
            break;
        case Size::counted:
            EXPECT_EQ(r.extent, Extent::bytes);
            EXPECT_EQ(r.size, static_cast<std::uint32_t>(words[w.amount]));
            break;
        case Size::string:
            EXPECT_EQ(r.extent, Extent::string);
            EXPECT_EQ(r.size, static_cast<std::uint32_t>(hk::MAX_MESSAGE) + 1);
            break;
        case Size::message:
            EXPECT_EQ(r.extent, Extent::message);
            EXPECT_EQ(r.size, static_cast<std::uint32_t>(hk::MAX_MESSAGE));
            break;
        case Size::none:
            ADD_FAILURE() << "a range for word " << r.word << ", which names no memory";
            break;
    }
}

TEST(CallWords, TheClientTheEmulatorAndTheTraceFollowTheWordsThatTheKernelListNames) {
    std::set<Use> uses_seen;
    for (int number : call_words::KERNEL_CALLS) {
        const Words call = call_words::kernel_call(number);
        SCOPED_TRACE(kernlib::service_call_name(number));
        ASSERT_EQ(call.count, kernlib::service_call_words(number));
        Memory memory;
        std::vector<hk::W> words = words_for(call, memory, true);
        std::set<int> addresses;
        for (int i = 0; i < call.count; ++i) {
            uses_seen.insert(call.word[i].use);
            if (call.word[i].is_address()) {
                addresses.insert(i);
            }
        }

        EXPECT_EQ(traced_addresses(number, call.count, words), addresses);

        Checked checked = emulator_checks(true, number, words);
        std::set<int> read = words_of_use(call, {Use::read}, words);
        std::set<int> written = words_of_use(call, {Use::written, Use::out_word}, words);
        EXPECT_EQ(checked.read, read);
        EXPECT_EQ(checked.written, written);
        for (const emulator::NamedRange& r : checked.ranges) {
            expect_range_fits_kind(r, call.word[r.word], words);
        }

        std::set<int> followed = read;
        followed.insert(written.begin(), written.end());
        EXPECT_EQ(refused_when_null(number, words), followed);
        hk::Outgoing out = hk::describe_call(number, words.data());
        EXPECT_EQ(out.refused, kernlib::E_OK);
        if (read.empty()) {
            EXPECT_EQ(out.body, nullptr);
            EXPECT_EQ(out.length, 0);
        } else {
            const call_words::Word& w = call.word[*read.begin()];
            EXPECT_EQ(out.body, memory.bytes[*read.begin()]);
            hk::W expected = w.size == Size::fixed     ? w.amount
                             : w.size == Size::counted ? words[w.amount]
                                                       : static_cast<hk::W>(STRING_LENGTH);
            EXPECT_EQ(out.length, expected);
        }

        hk::store_answer(number, words.data(), 0x44434241, "answer", 6);
        EXPECT_EQ(changed(memory), written);
        for (int i : words_of_use(call, {Use::out_word}, words)) {
            EXPECT_EQ(std::string(memory.bytes[i], 4), "ABCD");
        }
        for (int i : words_of_use(call, {Use::written}, words)) {
            EXPECT_EQ(std::string(memory.bytes[i], 6), "answer");
        }
    }
    // The walk saw every kind of word that the client delivers.
    EXPECT_EQ(uses_seen,
              (std::set<Use>{Use::value, Use::address, Use::read, Use::written, Use::out_word}));
}

TEST(CallWords, TheEmulatorChecksTheWordsThatTheLowlibListNamesWhileTheirConditionsHold) {
    std::set<Size> sizes_seen;
    for (int number : call_words::LOWLIB_CALLS) {
        const Words call = call_words::lowlib_call(number);
        SCOPED_TRACE(libc::lowlib_call_name(number));
        ASSERT_EQ(call.count, libc::lowlib_call_words(number));
        for (bool conditions : {false, true}) {
            Memory memory;
            std::vector<hk::W> words = words_for(call, memory, conditions);
            Checked checked = emulator_checks(false, number, words);
            EXPECT_EQ(checked.read, words_of_use(call, {Use::read}, words));
            EXPECT_EQ(checked.written, words_of_use(call, {Use::written, Use::out_word}, words));
            for (const emulator::NamedRange& r : checked.ranges) {
                sizes_seen.insert(call.word[r.word].size);
                expect_range_fits_kind(r, call.word[r.word], words);
            }
        }
    }
    EXPECT_EQ(sizes_seen, (std::set<Size>{Size::fixed, Size::counted}));
    // fcntl's record is named only for the window-size command.
    Memory memory;
    std::vector<hk::W> words = {1, 5, word_of(memory.bytes[2]), 0};
    EXPECT_TRUE(emulator_checks(false, libc::lowlib_fn::fcntl, words).written.empty());
    words[1] = libc::FCNTL_GET_WINSIZE;
    EXPECT_EQ(emulator_checks(false, libc::lowlib_fn::fcntl, words).written, std::set<int>{2});
}

}  // namespace
