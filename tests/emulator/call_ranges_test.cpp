// The memory that each call's words name, checked against a program's memory of one
// read-only page and a writable area behind it, with nothing after that.
#include "gates/call_ranges.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_kernel/protocol.h"
#include "kernlib/service_calls.h"
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"

namespace emulator_test {
namespace {

using emulator::Need;

constexpr std::uint32_t PAGE = 4096;
// More than the longest string the host kernel reads, so that the limit can be seen.
constexpr std::uint32_t WRITABLE = 17 * PAGE;
// Without this margin no string in the writable part could run past the MAX_MESSAGE + 1 bytes the
// kernel reads, and the case of a string longer than that would end up testing the end of memory
// instead.
static_assert(WRITABLE > host_kernel::MAX_MESSAGE + 1);

// Ordinary host memory, writable throughout: the first page is read-only only by the answers of
// TwoRegions, which is why a test can still fill it. The alignment puts both R and W on page
// boundaries.
alignas(PAGE) char area[PAGE + WRITABLE];

// Keeps the low 32 bits, the width of a call's word, so the result names the same byte only while
// area lies below 4 GiB.
std::uint32_t address(const char* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// The read-only page, the writable part and the first byte after it.
const std::uint32_t R = address(area);
// These constants are initialized in the order they are written, each from the one before, so R
// must stay above W and W above END.
const std::uint32_t W = R + PAGE;
const std::uint32_t END = W + WRITABLE;

class TwoRegions final : public emulator::ProgramMemory {
  public:
    // Need::write moves the lower bound from R up to W; any other need may start in the read-only
    // page. The upper bound is END for both. Size 0 passes at whatever address, even 0.
    bool allows(std::uint32_t at, std::uint32_t size, Need need) const override {
        // Added in 64 bits so that a range cannot wrap back into memory: 0xFFFFFFFE with size 4
        // gives 0x100000002, beyond END, where 32 bits would give 2 and pass.
        std::uint64_t last = std::uint64_t{at} + size;
        return size == 0 || (at >= (need == Need::write ? W : R) && last <= END);
    }
    bool set_data_end(std::uint32_t, std::string&) override { return false; }
};

// One call and the verdict expected for it. kernel picks the table that number is looked up in,
// since the kernel and lowlib calls are numbered separately.
struct RangeCase {
    const char* what;
    bool kernel;
    int number;
    std::vector<std::uint32_t> words;
    bool allowed;
};

// True when each range that the call names is allowed; one refusal decides. A call that names no
// range passes without memory being asked, as close and the unknown number 77 do.
bool all_allowed(const RangeCase& c) {
    // Words that a case leaves out are 0. A case may give at most MAX_CALL_WORDS of them, as the
    // loop below does not check.
    int words[emulator::MAX_CALL_WORDS] = {};
    for (std::size_t i = 0; i < c.words.size(); ++i) {
        // The cast keeps the bits, so 0xFFFFFFFF arrives as -1, a negative length.
        words[i] = static_cast<int>(c.words[i]);
    }
    emulator::CallRanges ranges = c.kernel ? emulator::kernel_call_ranges(c.number, words)
                                           : emulator::lowlib_call_ranges(c.number, words);
    TwoRegions memory;
    for (int i = 0; i < ranges.count; ++i) {
        if (!emulator::range_allowed(memory, ranges.ranges[i], words)) {
            return false;
        }
    }
    return true;
}

namespace k = kernlib::fn;
namespace l = libc::lowlib_fn;

TEST(CallRanges, EveryAddressWordIsCheckedForTheAccessItsCallNeeds) {
    constexpr std::uint32_t ONE_KIB = 1024;
    constexpr std::uint32_t NONE = 0xFFFFFFFF;  // a negative length
    // Pairs of cases one byte apart fix the size of a record: cre_mbf's packet is 16 bytes, so END
    // - 15 ends at END + 1 and is refused, while ref_tsk's 32 bytes just fit at END - 32. A
    // receive checks only the first byte of its buffer here, so END - 1 passes.
    const RangeCase cases[] = {
        {"get_tid into writable memory", true, k::get_tid, {W}, true},
        {"get_tid into read-only memory", true, k::get_tid, {R}, false},
        {"get_tid into the last word", true, k::get_tid, {END - 4}, true},
        {"get_tid one byte over the end", true, k::get_tid, {END - 3}, false},
        {"get_tid to address 0", true, k::get_tid, {0}, false},
        {"can_wup past the end", true, k::can_wup, {END, 0}, false},
        {"ref_tsk's packet at the end", true, k::ref_tsk, {END - 32, 0}, true},
        {"ref_tsk's packet a byte over", true, k::ref_tsk, {END - 31, 0}, false},
        {"cre_mbf's packet read-only", true, k::cre_mbf, {100, R}, true},
        {"cre_mbf's packet a byte over", true, k::cre_mbf, {100, END - 15}, false},
        {"cre_tsk's packet is not read", true, k::cre_tsk, {21, END}, true},
        {"snd_mbf from read-only memory", true, k::snd_mbf, {100, ONE_KIB, R}, true},
        {"snd_mbf over the end", true, k::snd_mbf, {100, 8, END - 4}, false},
        {"snd_mbf of size 0 names nothing", true, k::snd_mbf, {100, 0, END}, true},
        {"snd_mbf of a negative size", true, k::snd_mbf, {100, NONE, 0}, true},
        {"tsnd_mbf's message, word 3", true, k::tsnd_mbf, {100, 4, END, 0}, false},
        {"rcv_mbf into writable memory", true, k::rcv_mbf, {W, W + 64, 100}, true},
        {"rcv_mbf's last byte: the rest waits for the length",
         true,
         k::rcv_mbf,
         {END - 1, W, 100},
         true},
        {"rcv_mbf into read-only memory", true, k::rcv_mbf, {R, W, 100}, false},
        {"rcv_mbf's size word read-only", true, k::rcv_mbf, {W, R, 100}, false},
        {"prcv_mbf's size word past the end", true, k::prcv_mbf, {W, END - 2, 100}, false},
        {"trcv_mbf into nothing", true, k::trcv_mbf, {0, W, 100, 0}, false},
        {"dbg_puts of address 0", true, k::dbg_puts, {0}, false},
        {"a call no stub makes names nothing", true, 77, {0, 0, 0, 0}, true},
        {"open's path read-only", false, l::open, {4, R, 0, 0}, true},
        {"open's path over the end", false, l::open, {4, END - 2, 0, 0}, false},
        {"open with length 0", false, l::open, {0, 0, 0, 0}, true},
        {"open with a negative length", false, l::open, {NONE, END, 0, 0}, true},
        {"read into read-only memory", false, l::read, {0, R, 4}, false},
        {"read into writable memory up to the end",
         false,
         l::read,
         {0, END - ONE_KIB, ONE_KIB},
         true},
        {"read of 0 bytes anywhere", false, l::read, {0, 0, 0}, true},
        {"write from read-only memory", false, l::write, {1, R, 4}, true},
        {"write over the end", false, l::write, {1, END - 1, 2}, false},
        {"write that wraps", false, l::write, {1, 0xFFFFFFFE, 4}, false},
        {"fcntl's window size record",
         false,
         l::fcntl,
         {1, libc::FCNTL_GET_WINSIZE, END - 8},
         true},
        {"fcntl's record read-only", false, l::fcntl, {1, libc::FCNTL_GET_WINSIZE, R}, false},
        {"fcntl's other commands take no address", false, l::fcntl, {1, 5, 0}, true},
        {"brk's end is no address", false, l::brk, {0}, true},
        {"close", false, l::close, {0}, true},
    };
    for (const RangeCase& c : cases) {
        // EXPECT rather than ASSERT, so one wrong case does not hide those after it.
        EXPECT_EQ(all_allowed(c), c.allowed) << c.what;
    }
}

TEST(CallRanges, ADebugStringIsTheProgramsUpToItsNulOrTheLengthTheKernelReads) {
    // The fill goes first, since it would wipe out the two NULs set below. After it the only NULs
    // are at R + 4 and END - 5.
    std::memset(area, 'x', sizeof area);
    char* end = area + sizeof area;
    std::memcpy(area, "text\0", 5);
    end[-5] = '\0';
    // From END - 9 four characters lead to the NUL at END - 5; from END - 4 the last four bytes
    // hold none. From W the NUL lies too far off to be read, yet the range is allowed, because all
    // the bytes the kernel would read are there. The last case has exactly MAX_MESSAGE characters
    // before its NUL.
    const RangeCase cases[] = {
        {"ending in read-only memory", true, k::dbg_puts, {R}, true},
        {"ending before the end", true, k::dbg_puts, {END - 9}, true},
        {"running to the end without its NUL", true, k::dbg_puts, {END - 4}, false},
        // The host kernel reads MAX_MESSAGE + 1 bytes and refuses what has no NUL there.
        {"longer than the kernel reads", true, k::dbg_puts, {W}, true},
        {"as long as the kernel takes",
         true,
         k::dbg_puts,
         {END - 5 - host_kernel::MAX_MESSAGE},
         true},
    };
    for (const RangeCase& c : cases) {
        EXPECT_EQ(all_allowed(c), c.allowed) << c.what;
    }
}

}  // namespace
}  // namespace emulator_test
