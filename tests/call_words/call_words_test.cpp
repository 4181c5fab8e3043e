// Every call of both lists, walked: what the host kernel's client sends, refuses and stores,
// what the emulator checks and what the trace shows as an address are the same words of
// the same kinds, those the list gives the call; and the host kernel and the emulator
// wait, end the task, show the console and move the data end as the call's properties
// say.
#include "call_words.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "call_delivery.h"
#include "gates/call_ranges.h"
#include "gates/gate_call.h"
#include "kernel.h"
#include "trace.h"

namespace {

namespace hk = host_kernel;
using call_words::Properties;
using call_words::Size;
using call_words::Use;
using call_words::Wait;
using call_words::Words;
using emulator::Extent;
using emulator::Need;

constexpr int COUNT_WORD = 7;  // every value word: a count of 7 bytes where it is one
// The length of "textx" without its terminator, which Memory puts at index 5. The test expects
// this many bytes to be sent for a string word.
constexpr std::size_t STRING_LENGTH = 5;
constexpr std::size_t BUFFER = 64;

// A buffer for each word: a string of five bytes, then bytes that no answer stores.
struct Memory {
    char bytes[emulator::MAX_CALL_WORDS][BUFFER];
    Memory() {
        // The fill is the same for all words and has no chance input, so changed() can make a
        // second Memory and compare. The stored answers "answer" and "ABCD" both differ from it
        // within their first byte.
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
    // The vector has the full MAX_CALL_WORDS, not call.count, and the words past the count stay 0.
    // refused_when_null walks those as well and so shows a client that looks at a word the call
    // does not have.
    std::vector<hk::W> words(emulator::MAX_CALL_WORDS, 0);
    for (int i = 0; i < call.count; ++i) {
        words[i] = call.word[i].is_address() ? word_of(memory.bytes[i]) : COUNT_WORD;
    }
    // A second pass, because a condition may lie on a word with a higher index than the one that
    // depends on it. In a single pass the plain fill of that later word would overwrite the value
    // just set.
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
    // Drops the closing parenthesis, which must be the last character. A call without words then
    // leaves an empty string, the first getline fails and the set stays empty.
    inside.pop_back();
    std::set<int> found;
    std::stringstream list(inside);
    std::string word;
    for (int i = 0; std::getline(list, word, ','); ++i) {
        // A word's index is its place between the commas, so the trace must print no comma inside
        // a word, or the words after it would be counted one too high.
        if (word.find("0x") != std::string::npos) {
            found.insert(i);
        }
    }
    return found;
}

// The sets tell which words were checked and ranges tells how. A word that the emulator checked
// twice appears once in a set but twice in ranges, where both entries are compared with its kind.
struct Checked {
    std::set<int> read, written;
    std::vector<emulator::NamedRange> ranges;
};

// The kernel and lowlib lists number their calls separately, so the flag picks the table that
// number belongs to. A range whose need is not read is counted as written.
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
        // One word at a time is set to 0 in a fresh copy while the others stay valid, so a refusal
        // can be laid to that word. Plain values are zeroed too: a client that took a count of 0
        // for a null address would add a word to the set and fail the comparison.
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

// The use comes from the list, but names_memory is asked with the actual words. That is how
// fcntl's record is counted for the window-size command and left out for another.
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
    // The meaning of amount depends on the size: for fixed it is the number of bytes, for counted
    // it is the index of the word that holds the number. A counted word whose count has the plain
    // fill must therefore give a range of 7 bytes.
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
            // A string brings no count, so the check is bounded by the longest message and one
            // byte more for the terminator.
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
        // With the conditions set, words that depend on another are active here. The opposite
        // state is walked in the lowlib test.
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

        // A null must be refused for memory that the call reads and for memory that it fills. An
        // address that is merely passed on as a value is not in this set, so a null there has to
        // go through.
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
            // The nested choice gives the list's own amount for a fixed size, the count word's
            // value for a counted one, and otherwise 5, the string without its terminator.
            hk::W expected = w.size == Size::fixed     ? w.amount
                             : w.size == Size::counted ? words[w.amount]
                                                       : static_cast<hk::W>(STRING_LENGTH);
            EXPECT_EQ(out.length, expected);
        }

        // The result 0x44434241 lies in little-endian memory as 41 42 43 44, which reads "ABCD" in
        // an out word. The answer's 6 bytes are fewer than a plain count of 7, so a counted buffer
        // has room for all of them.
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
        // The first round leaves the plain fill in the condition words, the second sets what they
        // need. Both compare with the same list, so a check made regardless of its condition fails
        // in the first round and a missing one in the second.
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
    // Guards the walk itself: if no call reached one of these sizes, or a call brought a new one,
    // the comparisons above would say nothing about it.
    EXPECT_EQ(sizes_seen, (std::set<Size>{Size::fixed, Size::counted}));
    // fcntl's record is named only for the window-size command.
    Memory memory;
    // Command 5 stands for a command other than the window-size one, so the address in word 2 must
    // go unchecked although it is valid. Changing word 1 alone then makes it a written range.
    std::vector<hk::W> words = {1, 5, word_of(memory.bytes[2]), 0};
    EXPECT_TRUE(emulator_checks(false, libc::lowlib_fn::fcntl, words).written.empty());
    words[1] = libc::FCNTL_GET_WINSIZE;
    EXPECT_EQ(emulator_checks(false, libc::lowlib_fn::fcntl, words).written, std::set<int>{2});
}

struct Answers final : hk::Outbox {
    void reply(hk::ID task, hk::ER result, hk::W, const char*, hk::W) override {
        answered.push_back({task, result});
    }
    void close_task(hk::ID task, bool) override { closed.push_back(task); }
    std::vector<std::pair<hk::ID, hk::ER>> answered;
    std::vector<hk::ID> closed;
};

// A kernel, tracing, in which nothing that a call could wait for comes: one message
// buffer (BUFFER_ID, with no room, so that a send waits for a receiver), no message in
// it, no wake-up queued. Every value word of a call is BUFFER_ID: the buffer, a size it
// takes, a task id that no task has, a time-out in milliseconds.
class QuietKernel {
  public:
    static constexpr hk::ID BUFFER_ID = 100;

    QuietKernel() {
        kernel_.set_trace(true);
        EXPECT_EQ(kernel_.add_task(1, "owner", &owner_), kernlib::E_OK);
        EXPECT_EQ(kernel_.add_task(2, "caller", &caller_), kernlib::E_OK);
        kernlib::mbf_packet packet = {0, 0, 0, hk::MAX_MESSAGE};
        hk::Call create;
        create.number = kernlib::fn::cre_mbf;
        create.word_count = 2;
        create.words[0] = BUFFER_ID;
        create.length = create.data_size = sizeof packet;
        create.data = reinterpret_cast<const char*>(&packet);
        kernel_.call(owner_, create);
        EXPECT_EQ(answers_.answered, (std::vector<std::pair<hk::ID, hk::ER>>{{owner_, 0}}));
        answers_.answered.clear();
        lines_.clear();
    }

    // Calls `number` with the list's words, BUFFER_ID in each value word but `word`,
    // which holds `holds`; a word that the call reads brings bytes as its kind says.
    void call(hk::FN number, int word, hk::W holds) {
        const Words kinds = call_words::kernel_call(number);
        hk::Call c;
        c.number = number;
        c.word_count = kinds.count;
        for (int i = 0; i < kinds.count; ++i) {
            const call_words::Word& w = kinds.word[i];
            c.words[i] = i == word ? holds : w.is_address() ? 0x10000000 : BUFFER_ID;
            if (w.use == Use::read) {
                bytes_ = w.size == Size::string    ? "text\n"
                         : w.size == Size::counted ? std::string(BUFFER_ID, 'm')
                                                   : std::string(w.amount, '\0');
                c.data = bytes_.data();
                c.length = c.data_size = static_cast<hk::W>(bytes_.size());
            }
        }
        kernel_.call(caller_, c);
    }

    // The caller's answers so far.
    std::vector<hk::ER> answers() const {
        std::vector<hk::ER> results;
        for (const auto& [task, result] : answers_.answered) {
            EXPECT_EQ(task, caller_);
            results.push_back(result);
        }
        return results;
    }
    bool caller_closed() const { return answers_.closed == std::vector<hk::ID>{caller_}; }
    bool console_traced() const {
        for (const std::string& line : lines_) {
            if (line.find(": console \"text\"") != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    hk::Kernel& kernel() { return kernel_; }

  private:
    Answers answers_;
    std::vector<std::string> lines_;
    hk::Kernel kernel_{answers_, [this](const std::string& line) { lines_.push_back(line); }};
    hk::ID owner_ = 0;
    hk::ID caller_ = 0;
    std::string bytes_;
};

TEST(CallWords, TheKernelWaitsEndsTheTaskAndShowsTheConsoleAsTheKernelListSays) {
    std::set<Wait> waits_seen;
    bool ends_seen = false, console_seen = false;
    for (int number : call_words::KERNEL_CALLS) {
        const Properties call = call_words::kernel_properties(number);
        SCOPED_TRACE(kernlib::service_call_name(number));
        waits_seen.insert(call.wait);
        ends_seen = ends_seen || call.ends_task;
        console_seen = console_seen || call.writes_console;
        // A timed call: with its time-out, for ever, and polling.
        struct Run {
            hk::W timeout;
            bool waits, timer;
        };
        std::vector<Run> runs;
        if (call.wait == Wait::timed) {
            runs = {{QuietKernel::BUFFER_ID, true, true},
                    {hk::TMO_FEVR, true, false},
                    {hk::TMO_POL, false, false}};
        } else {
            runs = {{0, call.wait == Wait::for_ever, false}};
        }
        for (const Run& run : runs) {
            SCOPED_TRACE("time-out " + std::to_string(run.timeout));
            QuietKernel quiet;
            quiet.call(number, call.timeout_word, run.timeout);
            std::vector<hk::ER> answers = quiet.answers();
            EXPECT_EQ(answers.empty(), run.waits);
            EXPECT_EQ(quiet.kernel().next_deadline() >= 0, run.timer);
            bool polls = call.wait == Wait::polls || (call.wait == Wait::timed && !run.waits);
            // Nothing is there: a call that polls times out, one that never waits does not.
            if (polls) {
                EXPECT_EQ(answers, std::vector<hk::ER>{kernlib::E_TMOUT});
            } else if (!run.waits) {
                ASSERT_EQ(answers.size(), 1U);
                EXPECT_NE(answers[0], kernlib::E_TMOUT);
            }
            if (run.timer) {
                quiet.kernel().expire(quiet.kernel().next_deadline());
                EXPECT_EQ(quiet.answers(), std::vector<hk::ER>{kernlib::E_TMOUT});
            }
            EXPECT_EQ(quiet.caller_closed(), call.ends_task);
            EXPECT_EQ(quiet.console_traced(), call.writes_console);
        }
    }
    EXPECT_EQ(waits_seen, (std::set<Wait>{Wait::never, Wait::for_ever, Wait::polls, Wait::timed}));
    EXPECT_TRUE(ends_seen && console_seen);
}

// The program's memory: all of it its own; the data ends where brk last put it.
class OpenMemory final : public emulator::ProgramMemory {
  public:
    bool allows(std::uint32_t, std::uint32_t, Need) const override { return true; }
    bool set_data_end(std::uint32_t end, std::string&) override {
        data_ends.push_back(end);
        return true;
    }
    std::vector<std::uint32_t> data_ends;
};

int succeeds(int, int*) { return 0; }

TEST(CallWords, TheEmulatorEndsTheProgramAndMovesTheDataEndAsTheLowlibListSays) {
    bool ends_seen = false, data_end_seen = false;
    for (int number : call_words::LOWLIB_CALLS) {
        const Properties call = call_words::lowlib_properties(number);
        SCOPED_TRACE(libc::lowlib_call_name(number));
        ends_seen = ends_seen || call.ends_task;
        data_end_seen = data_end_seen || call.data_end_word >= 0;
        Memory memory;
        std::vector<hk::W> words = words_for(call_words::lowlib_call(number), memory, false);
        // Each word its own value, so that the one the emulator takes shows.
        for (std::size_t i = 0; i < words.size(); ++i) {
            words[i] = call_words::lowlib_call(number).word[i].is_address()
                           ? words[i]
                           : 40 + static_cast<int>(i);
        }
        OpenMemory program;
        emulator::CallEnd end = emulator::carry_out_call(
            program, {succeeds, succeeds},
            {false, number, static_cast<std::uint32_t>(word_of(words.data())), 0});
        EXPECT_EQ(end.next,
                  call.ends_task ? emulator::CallEnd::Next::exit : emulator::CallEnd::Next::resume);
        if (call.ends_task) {
            EXPECT_EQ(end.status, words[0]);
        }
        std::vector<std::uint32_t> moved;
        if (call.data_end_word >= 0) {
            moved.push_back(static_cast<std::uint32_t>(words[call.data_end_word]));
        }
        EXPECT_EQ(program.data_ends, moved);
    }
    EXPECT_TRUE(ends_seen && data_end_seen);
}

}  // namespace
