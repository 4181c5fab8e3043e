/*
 * Answers lowlib calls through a static gate that passes them to the one live object. handle()
 * records a call first, then lets a script answer it, and only without one falls back to its own
 * write, exit and read; at the end it adds the bytes that the call stored. Input for reads is kept
 * per descriptor with a position that serve_read() moves on. The error word is no member: it lies
 * in a page mapped once for the process, so it outlives each object and the constructor sets it to
 * 0.
 */
#include "fake_lowlib.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "call_words.h"
#include "platform_gate.h"

namespace fakes {
namespace {

FakeLowlib* current = nullptr;

volatile int* error_word_slot() {
    static volatile int* slot = [] {
        // Mappings start at page boundaries, so the low 12 bits are cleared: an address of 0x5010
        // would give the page 0x5000.
        void* page = reinterpret_cast<void*>(libc::ERROR_WORD_ADDRESS & ~0xFFFu);
        // The flag makes the mapping fail rather than replace one that is already there. A kernel
        // that does not know it may choose another address, so the comparison with page covers
        // that case as well as a plain failure.
        void* got = mmap(page, 4096, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got != page) {
            ADD_FAILURE() << "cannot map the error word's page";
            std::abort();
        }
        return reinterpret_cast<volatile int*>(libc::ERROR_WORD_ADDRESS);
    }();
    return slot;
}

char* pointer(int word) { return reinterpret_cast<char*>(static_cast<uintptr_t>(word)); }

const char* name_of(int number) {
    const char* name = libc::lowlib_call_name(number);
    return name != nullptr ? name : "(unassigned)";
}

}  // namespace

FakeLowlib::FakeLowlib() {
    EXPECT_EQ(current, nullptr) << "one FakeLowlib at a time";
    current = this;
    set_error_word(0);
    platform::install_lowlib_backend(&FakeLowlib::gate);
}

FakeLowlib::~FakeLowlib() {
    platform::install_lowlib_backend(nullptr);
    current = nullptr;
}

void FakeLowlib::set_error_word(int value) { *error_word_slot() = value; }
int FakeLowlib::error_word() { return *error_word_slot(); }

void FakeLowlib::answer(int number, int result, std::optional<int> error_word) {
    // Runs at every call, so the error word is set anew each time; without a value it is left
    // alone.
    answer_with(number, [result, error_word](int*) {
        if (error_word) {
            set_error_word(*error_word);
        }
        return result;
    });
}

void FakeLowlib::answer_sequence(int number, std::vector<LowlibAnswer> answers) {
    scripts_[number] =
        Script{nullptr, std::deque<LowlibAnswer>(answers.begin(), answers.end()), true};
}

void FakeLowlib::answer_with(int number, Handler handler) {
    scripts_[number] = Script{std::move(handler), {}, false};
}

void FakeLowlib::provide_input(int fd, const std::string& bytes, int end_result,
                               std::optional<int> end_error_word) {
    // Replaces earlier input for this descriptor, including bytes not yet read, and starts at
    // position 0.
    inputs_[fd] = Input{bytes, 0, end_result, end_error_word};
}

std::vector<LowlibCall> FakeLowlib::calls_of(int number) const {
    std::vector<LowlibCall> found;
    for (const LowlibCall& call : calls_) {
        if (call.number == number) {
            found.push_back(call);
        }
    }
    return found;
}

std::vector<std::string> FakeLowlib::writes(int fd) const {
    std::vector<std::string> found;
    for (const LowlibCall& call : calls_) {
        if (call.number == libc::lowlib_fn::write && call.words[0] == fd) {
            found.push_back(call.bytes);
        }
    }
    return found;
}

std::string FakeLowlib::written(int fd) const {
    std::string text;
    for (const std::string& piece : writes(fd)) {
        text += piece;
    }
    return text;
}

int FakeLowlib::gate(int number, int* args) { return current->handle(number, args); }

int FakeLowlib::serve_read(int* words) {
    auto input = inputs_.find(words[0]);
    if (input == inputs_.end()) {
        ADD_FAILURE() << "read from descriptor " << words[0] << " with no input provided";
        return -1;
    }
    Input& in = input->second;
    if (in.position >= in.bytes.size()) {
        if (in.end_error_word) {
            set_error_word(*in.end_error_word);
        }
        return in.end_result;
    }
    // Ten bytes read four at a time come as 4, 4 and 2, and the next read gets end_result. A
    // negative count is taken as 0 and moves nothing.
    size_t n = std::min(in.bytes.size() - in.position, static_cast<size_t>(std::max(words[2], 0)));
    std::memcpy(pointer(words[1]), in.bytes.data() + in.position, n);
    in.position += n;
    return static_cast<int>(n);
}

int FakeLowlib::handle(int number, int* words) {
    namespace fn = libc::lowlib_fn;
    int count = libc::lowlib_call_words(number);
    // Recorded before any answer, since exit and scripted handlers can leave by an exception. As a
    // handler may add calls of its own, the record is found again by index.
    calls_.push_back(LowlibCall{number, std::vector<int>(words, words + std::max(count, 0)), {}});
    size_t index = calls_.size() - 1;
    const call_words::Words kinds = call_words::lowlib_call(number);
    for (int i = 0; i < kinds.count; ++i) {
        const call_words::Word& w = kinds.word[i];
        if (w.use == call_words::Use::read && w.size == call_words::Size::counted &&
            words[w.amount] > 0) {
            // The full length asked for is kept, whatever the answer: ten bytes that a script
            // answers with 4 are still recorded as ten.
            calls_[index].bytes.assign(pointer(words[i]), static_cast<size_t>(words[w.amount]));
        }
    }

    // Remains the result where the test failure is only noted: a sequence that has run out, or a
    // call that nothing answers.
    int result = -1;
    auto script = scripts_.find(number);
    // Scripts come before the built-in answers, so a test can make write, read or exit behave
    // differently.
    if (script != scripts_.end() && script->second.is_sequence) {
        if (script->second.sequence.empty()) {
            ADD_FAILURE() << "more " << name_of(number) << " calls than scripted";
        } else {
            LowlibAnswer next = script->second.sequence.front();
            script->second.sequence.pop_front();
            if (next.error_word) {
                set_error_word(*next.error_word);
            }
            result = next.result;
        }
    } else if (script != scripts_.end()) {
        result = script->second.handler(words);
    } else if (number == fn::write) {
        result = words[2];
    } else if (number == fn::exit) {
        throw ProgramExited{words[0]};
    } else if (number == fn::read) {
        result = serve_read(words);
    } else {
        ADD_FAILURE() << "unexpected lowlib call " << name_of(number) << " (" << number << ")";
    }
    // What a call that fills as many bytes as it returns has stored.
    for (int i = 0; i < kinds.count && result > 0; ++i) {
        const call_words::Word& w = kinds.word[i];
        if (w.use == call_words::Use::written && w.size == call_words::Size::counted) {
            // The result serves as the byte count here, so a read that returned 4 records the
            // first four bytes of its buffer. At 0 or below the loop does not run.
            calls_[index].bytes.assign(pointer(words[i]), static_cast<size_t>(result));
        }
    }
    return result;
}

}  // namespace fakes
