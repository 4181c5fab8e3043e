/*
 * Answers a machine's gate calls inside the test process and keeps a record of them. The two gates
 * are static functions with no object argument, so they find the live instance through the
 * file-level pointer that the constructor sets and the destructor clears. The instance must
 * therefore outlive the last gate call. Each gate appends to one list, from which the query
 * methods filter.
 */
#include "recording_gates.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "kernlib/service_calls.h"
#include "libc/lowlib_calls.h"
#include "machine/guest_layout.h"

namespace emulator_test {
namespace {

RecordingGates* current = nullptr;

const char* pointer(int word) {
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(word));
}

std::vector<int> words_of(int count, const int* args) {
    return count > 0 ? std::vector<int>(args, args + count) : std::vector<int>();
}

}  // namespace

RecordingGates::RecordingGates() {
    EXPECT_EQ(current, nullptr) << "one RecordingGates at a time";
    current = this;
}

RecordingGates::~RecordingGates() {
    // The pieces that brk mapped lie end to end from the start of the area, so one munmap covers
    // them; a length of 0 would be an error.
    if (data_mapped_ > 0) {
        munmap(reinterpret_cast<void*>(emulator::DATA_AREA_START), data_mapped_);
    }
    current = nullptr;
}

emulator::Gates RecordingGates::gates() const { return {kernel, lowlib}; }

std::string RecordingGates::written() const {
    std::string all;
    for (const GateCall& c : calls_) {
        if (!c.kernel && c.number == libc::lowlib_fn::write) {
            all += c.text;
        }
    }
    return all;
}

std::vector<GateCall> RecordingGates::kernel_calls() const {
    std::vector<GateCall> kernel_only;
    for (const GateCall& c : calls_) {
        if (c.kernel) {
            kernel_only.push_back(c);
        }
    }
    return kernel_only;
}

int RecordingGates::kernel(int number, int* args) {
    GateCall call{true, number, words_of(kernlib::service_call_words(number), args), ""};
    if (number == kernlib::fn::dbg_puts) {
        // Copied during the call, since the program may reuse its buffer afterwards.
        call.text = pointer(args[0]);
    }
    current->calls_.push_back(call);
    return current->kernel_result;
}

int RecordingGates::lowlib(int number, int* args) {
    GateCall call{false, number, words_of(libc::lowlib_call_words(number), args), ""};
    int result = 0;
    if (number == libc::lowlib_fn::write) {
        // Taken by length, so zero bytes are kept and no terminator is needed.
        call.text.assign(pointer(args[1]), static_cast<std::size_t>(args[2]));
        result = args[2];
    } else if (number == libc::lowlib_fn::brk) {
        result = current->brk(static_cast<unsigned>(args[0]));
    }
    current->calls_.push_back(call);
    *reinterpret_cast<volatile int*>(libc::ERROR_WORD_ADDRESS) = current->error_word;
    return result;
}

// Never shrinks, which is all the probe needs.
int RecordingGates::brk(unsigned end) {
    unsigned want = emulator::page_up(end) - emulator::DATA_AREA_START;
    if (want > data_mapped_) {
        // Maps only the missing part: with 4096 bytes mapped and 12288 wanted, 8192 more at offset
        // 4096.
        void* from = reinterpret_cast<void*>(emulator::DATA_AREA_START + data_mapped_);
        // MAP_FIXED_NOREPLACE fails rather than replace a mapping of the test process. Comparing
        // with the requested address also catches a kernel that ignores the flag and maps
        // elsewhere.
        if (mmap(from, want - data_mapped_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) != from) {
            return -1;
        }
        data_mapped_ = want;
    }
    return 0;
}

}  // namespace emulator_test
