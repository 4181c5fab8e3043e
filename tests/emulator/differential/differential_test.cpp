// Code run natively and in the emulated loader, compared: a table of hand-picked cases
// for what the loader itself touches (gate calls at their far call and through the
// emulator's own far call, string copies in each direction and overlap, the stack at its
// edges, faults and the EIP they name), and a bounded number of random sequences.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "fuzzer.h"
#include "sandbox.h"

namespace differential {
namespace {

struct Case {
    std::string what;
    std::string text;  // after the prologue; the epilogue follows unless it faults first
    bool code_in_window = false;
};

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::vector<std::uint8_t> pattern() {
    std::vector<std::uint8_t> window(WINDOW_SIZE);
    for (std::size_t i = 0; i < window.size(); ++i) {
        window[i] = static_cast<std::uint8_t>(i * 13 + 7);
    }
    return window;
}

Registers start_registers() {
    return {0x11111111, 0x22222222, 0x33333333, 0x44444444, WINDOW + WINDOW_SIZE / 2,
            0x66666666, 0x77777777, 0x88888888, CF | ZF};
}

struct Both {
    Run native;
    Run emulated;
    Assembled code;
};

Both run_both(const Case& c) {
    Sandbox sandbox;
    sandbox.text = Sandbox::prologue(start_registers()) + c.text + Sandbox::epilogue();
    sandbox.window = pattern();
    sandbox.code_in_window = c.code_in_window;
    std::string error;
    std::optional<Assembled> code = assemble_sandbox(sandbox, error);
    if (!code) {
        ADD_FAILURE() << c.what << ": " << error;
        return {};
    }
    return {run_native(sandbox, *code), run_emulated(sandbox, *code), *code};
}

// A native run that the host refused is reported and not compared.
bool refused(const Case& c, const Run& native) {
    if (native.refused) {
        std::printf("%s: not compared on this host: %s\n", c.what.c_str(), native.fault.c_str());
    }
    return native.refused;
}

void expect_alike(const Case& c) {
    Both runs = run_both(c);
    if (refused(c, runs.native)) {
        return;
    }
    EXPECT_EQ(difference(runs.native, runs.emulated, STATUS_FLAGS | DF), "")
        << c.what << " on " << host_processor() << ":\n"
        << c.text;
}

const std::string kernel_call = "movl $" + hex(SANDBOX_CALL) + ", %eax\ndirect_gate_call 0x30\n";
const std::string lowlib_call =
    "movl $" + hex(SANDBOX_CALL + 1) + ", %eax\ndirect_gate_call 0x38\n";
// A far pointer to the kernel gate in the window, and a call through it.
const std::string pointer_call = "movl $0, " + hex(WINDOW + 0x100) + "\nmovw $0x30, " +
                                 hex(WINDOW + 0x104) + "\nmovl $" + hex(SANDBOX_CALL + 2) +
                                 ", %eax\nindirect_gate_call " + hex(WINDOW + 0x100) + "\n";

TEST(Differential, GateCallsChangeEaxAloneAndStoreNothingOnTheCallersStack) {
    const std::string unmapped_stack = "movl $" + hex(UNMAPPED) + ", %esp\n";
    const std::string read_only_stack = "movl $" + hex(CODE + 0x100) + ", %esp\n";
    const Case cases[] = {
        {"kernel gate at its far call", kernel_call},
        {"lowlib gate at its far call", lowlib_call},
        {"the stack at the window's end", "movl $" + hex(WINDOW_END) + ", %esp\n" + kernel_call},
        {"nothing mapped below ESP", unmapped_stack + kernel_call + lowlib_call},
        {"read-only memory below ESP", read_only_stack + kernel_call},
        {"through a far pointer", pointer_call},
        {"through a far pointer, nothing mapped below ESP", unmapped_stack + pointer_call},
        {"again and again", "movl $5, %ecx\n1:\n" + kernel_call + "loop 1b\n"},
        {"from writable code", kernel_call + lowlib_call, true},
        {"from writable code, nothing mapped below ESP", unmapped_stack + kernel_call, true},
    };
    for (const Case& c : cases) {
        expect_alike(c);
    }
}

// rep movs of each size and direction: apart, overlapping either way and onto itself.
TEST(Differential, StringCopiesInEachDirectionAndOverlap) {
    struct Size {
        char suffix;
        std::uint32_t bytes;
    };
    for (Size size : {Size{'b', 1}, Size{'w', 2}, Size{'l', 4}}) {
        for (bool backward : {false, true}) {
            for (std::uint32_t count : {0u, 1u, 5u, 300u}) {
                std::uint32_t span = count * size.bytes;
                std::uint32_t source = WINDOW + 0x400;
                const struct {
                    const char* what;
                    std::int32_t offset;  // of the destination from the source
                } layouts[] = {
                    {"apart", 0x800},
                    {"destination one element above", static_cast<std::int32_t>(size.bytes)},
                    {"destination one element below", -static_cast<std::int32_t>(size.bytes)},
                    {"destination three bytes above", 3},
                    {"onto itself", 0}};
                for (const auto& layout : layouts) {
                    std::uint32_t destination = source + static_cast<std::uint32_t>(layout.offset);
                    std::uint32_t last = backward && count > 0 ? span - size.bytes : 0;
                    std::string text =
                        std::string(backward ? "std\n" : "cld\n") + "movl $" + hex(source + last) +
                        ", %esi\nmovl $" + hex(destination + last) + ", %edi\nmovl $" +
                        std::to_string(count) + ", %ecx\nrep movs" + size.suffix + "\n";
                    expect_alike({std::string("rep movs") + size.suffix +
                                      (backward ? " back, " : ", ") + std::to_string(count) + ", " +
                                      layout.what,
                                  text});
                }
            }
        }
    }
}

TEST(Differential, StringCopiesThatFaultOrOverwriteThemselves) {
    const Case cases[] = {
        {"source running past the window's end", "cld\nmovl $" + hex(WINDOW_END - 40) +
                                                     ", %esi\nmovl $" + hex(WINDOW) +
                                                     ", %edi\nmovl $100, %ecx\nrep movsl\n"},
        {"destination running past the window's end", "cld\nmovl $" + hex(WINDOW) +
                                                          ", %esi\nmovl $" + hex(WINDOW_END - 41) +
                                                          ", %edi\nmovl $100, %ecx\nrep movsb\n"},
        {"destination in the code", "cld\nmovl $" + hex(WINDOW) + ", %esi\nmovl $" +
                                        hex(CODE + 0x200) + ", %edi\nmovl $4, %ecx\nrep movsl\n"},
        {"stores past the window's end",
         "cld\nmovl $" + hex(WINDOW_END - 8) + ", %edi\nmovl $9, %ecx\nrep stosl\n"},
        // Code that a copy changes, run after a jump: what the processor runs is defined.
        {"over the instructions after it, reached through a jump",
         "call 1f\n1: popl %edi\nleal 3f - 1b(%edi), %esi\nleal 2f - 1b(%edi), %edi\n"
         "movl $16, %ecx\ncld\nrep movsb\njmp 2f\n"
         "2: .fill 16, 1, 0xcc\njmp 4f\n3: .fill 16, 1, 0x90\n4:\n",
         true},
        // Its own instruction and the bytes behind it, written as they are.
        {"over its own instruction with the same bytes",
         "call 1f\n1: popl %edi\nleal 4f - 1b(%edi), %ebx\nleal 3f - 1b(%edi), %esi\n"
         "leal 2f - 1b(%edi), %edi\nmovl $16, %ecx\ncld\n"
         "2: rep movsb\njmp *%ebx\n.fill 12, 1, 0xcc\n3: rep movsb\njmp *%ebx\n"
         ".fill 12, 1, 0xcc\n4:\n",
         true},
    };
    for (const Case& c : cases) {
        expect_alike(c);
    }
}

// A copy of nops over its own instruction and the int3s behind it. What a processor runs
// then is the model's (a rep string may stop at any element and fetch its instruction
// again, and code changed ahead of it need not be seen without a jump between); the
// emulator carries the copy out to its end and runs the nops, as its README says.
constexpr std::uint32_t SELF_COPIED = 16;
constexpr std::uint8_t NOP = 0x90, INT3 = 0xCC;
const Case self_copy = {
    "a copy over its own instruction",
    "call 1f\n1: popl %edi\nleal 3f - 1b(%edi), %esi\nleal 2f - 1b(%edi), %edi\n"
    "movl $16, %ecx\ncld\n2: rep movsb\n"
    ".fill 14, 1, 0xcc\n3: .fill 32, 1, 0x90\n",
    true};

// Why a native run of self_copy is none of the outcomes a processor may give, beside the
// emulated one (the copy at destination): empty when it is one. Either the same end, or a
// stop at one of the int3s that the copy had not reached yet, each byte of the
// destination either as it was or copied, the rest as emulated.
std::string not_a_processors(const Run& native, const Run& emulated,
                             const std::vector<std::uint8_t>& code, std::uint32_t destination) {
    if (difference(native, emulated, STATUS_FLAGS | DF).empty()) {
        return "";
    }
    if (native.ended || native.window.size() != emulated.window.size()) {
        return difference(native, emulated, STATUS_FLAGS | DF);
    }
    const std::uint32_t at = destination - WINDOW;
    bool at_an_int3 = false;
    for (std::uint32_t i = 2; i < SELF_COPIED; ++i) {
        char named[64];
        std::snprintf(named, sizeof named, "breakpoint (int3) at EIP 0x%08x", destination + i);
        at_an_int3 = at_an_int3 || (native.fault == named && native.window[at + i] == INT3);
    }
    if (!at_an_int3) {
        return "a stop at no int3 ahead of the copy: " + native.fault;
    }
    for (std::uint32_t i = 0; i < native.window.size(); ++i) {
        std::uint8_t got = native.window[i];
        bool in_destination = i - at < SELF_COPIED;
        if (in_destination ? got != code[i] && got != NOP : got != emulated.window[i]) {
            return "byte " + std::to_string(i) + " of the window is " + hex(got);
        }
    }
    return "";
}

TEST(Differential, ACopyOverItsOwnInstructionEndsAsTheEmulatorSays) {
    Both runs = run_both(self_copy);
    ASSERT_TRUE(runs.emulated.ended) << runs.emulated.fault;
    const Registers& r = runs.emulated.registers;
    const std::uint32_t destination = r[7] - SELF_COPIED;  // EDI after the copy
    ASSERT_EQ(r[1], 0u) << "ECX";
    ASSERT_EQ(r[6], r[7] + SELF_COPIED) << "ESI: the nops behind the int3s";
    ASSERT_GE(destination, WINDOW);
    const std::uint32_t at = destination - WINDOW;
    ASSERT_LE(at + SELF_COPIED, runs.code.code.size());
    // The copy began at its own instruction, and the nops are in place of it and the int3s.
    EXPECT_EQ(runs.code.code[at], 0xF3);
    EXPECT_EQ(runs.code.code[at + 1], 0xA4);
    for (std::uint32_t i = 0; i < SELF_COPIED; ++i) {
        EXPECT_EQ(runs.emulated.window[at + i], NOP) << "byte " << i;
    }
    if (!refused(self_copy, runs.native)) {
        EXPECT_EQ(not_a_processors(runs.native, runs.emulated, runs.code.code, destination), "")
            << host_processor();
    }

    // What a processor may give and what none does, made from the emulated run.
    auto stopped_at = [&](std::uint32_t int3, std::uint32_t copied) {
        differential::Run run = runs.emulated;
        run.ended = false;
        run.registers = {};
        char named[64];
        std::snprintf(named, sizeof named, "breakpoint (int3) at EIP 0x%08x", destination + int3);
        run.fault = named;
        for (std::uint32_t i = copied; i < SELF_COPIED; ++i) {
            run.window[at + i] = runs.code.code[at + i];
        }
        return run;
    };
    differential::Run left_ecx = runs.emulated;
    left_ecx.registers[1] = 3;
    differential::Run wrote_beyond = stopped_at(2, 2);
    wrote_beyond.window[at + SELF_COPIED] ^= 0xFF;
    const struct {
        const char* what;
        differential::Run native;
        bool allowed;
    } outcomes[] = {
        {"to its end, the nops run", runs.emulated, true},
        {"its own instruction copied, then the int3 behind it", stopped_at(2, 2), true},
        {"cut short at the tenth byte", stopped_at(9, 9), true},
        {"ended with elements left", left_ecx, false},
        {"at an int3 already copied over", stopped_at(2, 5), false},
        {"a byte beyond the destination written", wrote_beyond, false},
    };
    for (const auto& o : outcomes) {
        EXPECT_EQ(not_a_processors(o.native, runs.emulated, runs.code.code, destination).empty(),
                  o.allowed)
            << o.what;
    }
}

TEST(Differential, TheStackAtItsEdges) {
    const std::string end = hex(WINDOW_END);
    const Case cases[] = {
        {"a push at the window's end", "movl $" + end + ", %esp\npushl $7\npopl %eax\n"},
        {"a pop beyond it", "movl $" + end + ", %esp\npopl %eax\n"},
        {"a push beyond it", "movl $" + hex(WINDOW_END + 4) + ", %esp\npushl $7\n"},
        {"a call beyond it", "movl $" + hex(WINDOW_END + 4) + ", %esp\ncall 1f\n1:\n"},
        {"a return beyond it", "movl $" + hex(WINDOW_END - 2) + ", %esp\nret\n"},
        {"a frame across it", "movl $" + hex(WINDOW + 8) +
                                  ", %esp\nmovl %esp, %ebp\n"
                                  "enterl $64, $0\nleavel\n"},
        {"the flags through it", "movl $" + end + ", %esp\npushfl\npopl %eax\n"},
    };
    for (const Case& c : cases) {
        expect_alike(c);
    }
}

TEST(Differential, FaultsNameTheInstructionThatFaultsAndLeaveMemoryAsItWas) {
    const std::string beyond = hex(WINDOW_END - 2);
    const Case cases[] = {
        {"a read beyond the window after stores in the same block",
         "movl $1, " + hex(WINDOW + 16) + "\naddl $5, " + hex(WINDOW + 16) + "\npushl %eax\n" +
             "movl " + hex(UNMAPPED) + ", %eax\n"},
        {"a later move into a register that holds its value already",
         "movl $9, %eax\nmovl $" + hex(WINDOW_END - 19) +
             ", %edx\ncmpw %cx, (%edx,%eax,2)\nsubw $7, " + hex(WINDOW_END - 1) +
             "\nmovl $9, %eax\n"},
        {"an earlier instruction of the block that would read there too",
         "movl $" + hex(WINDOW + 0x200) + ", %esi\nmovl $" + hex(WINDOW + 0x300) +
             ", %edi\ncld\nmovsl\nmovl $" + hex(WINDOW_END - 2) + ", %esi\nmovl (%esi), %eax\n"},
        // Earlier instructions of the block that make the same access with the registers
        // at the fault: only a run from the block's start tells them apart.
        {"a shift of memory across it after a push from where a later lea points",
         "movl $" + hex(WINDOW + 0x33d) + ", %ebp\npushl (%ebp)\nmovl $" + hex(WINDOW_END + 0x71) +
             ", %edx\nleal -0x71(%edx), %ebp\nshll $26, " + hex(WINDOW_END - 1) + "\n"},
        {"a read-modify-write across it before a read there, its address set again",
         "movl $" + beyond + ", %eax\nandl $0xb, (%eax)\nmovl $" + beyond +
             ", %eax\ncmpl (%eax), %edi\n"},
        {"an add to memory across it", "addl %eax, " + beyond + "\n"},
        {"an exchange with memory across it", "xchgl %eax, " + beyond + "\n"},
        {"a read across it", "movl " + beyond + ", %eax\n"},
        {"a compare with memory across it", "cmpl %eax, " + beyond + "\n"},
        {"a write to the code", "movl %eax, " + hex(CODE + 4) + "\n"},
        {"a jump beyond the window", "movl $" + hex(WINDOW_END) + ", %eax\njmp *%eax\n"},
        {"the last instruction of a long block",
         ".rept 40\naddl $1, %eax\n.endr\nmovl " + beyond + ", %ebx\n"},
        {"an invalid instruction", "ud2\n"},
        {"a breakpoint", "nop\nint3\n"},
        {"a divide error", "movl $0, %ecx\ndivl %ecx\n"},
    };
    for (const Case& c : cases) {
        expect_alike(c);
    }
}

// What unicorn 2.0.1 does otherwise than the processor, which the loader cannot mend:
// the limits that its README lists. Each still differs, so that another emulator shows.
TEST(Differential, TheEmulatorsLimits) {
    // A store across into unmapped memory: the processor writes none of it, the emulator
    // the bytes below the page before it faults. The comparison leaves those out.
    Both store =
        run_both({"a store across the window's end", "movl %eax, " + hex(WINDOW_END - 2) + "\n"});
    EXPECT_EQ(store.native.fault, "write to unmapped address 0x08063000 at EIP 0x08048030");
    EXPECT_EQ(store.emulated.fault, store.native.fault);
    EXPECT_NE(difference(store.native, store.emulated, STATUS_FLAGS, false), "");
    EXPECT_EQ(difference(store.native, store.emulated, STATUS_FLAGS), "");
    // pushal across it, its four highest stores beyond the window: the emulator stores
    // from EDI, the lowest, up to the page's end and faults there. Which of those four a
    // processor faults at is the model's (the manuals give the order of the values, not
    // of the checks); one stores EAX first, below ESP, and faults at ESP - 4.
    Both push = run_both(
        {"pushal across the window's end", "movl $" + hex(WINDOW_END + 16) + ", %esp\npushal\n"});
    EXPECT_EQ(push.emulated.fault, "write to unmapped address 0x08063000 at EIP 0x08048035");
    const std::set<std::string> allowed = {
        "write to unmapped address 0x08063000 at EIP 0x08048035",
        "write to unmapped address 0x08063004 at EIP 0x08048035",
        "write to unmapped address 0x08063008 at EIP 0x08048035",
        "write to unmapped address 0x0806300c at EIP 0x08048035"};
    EXPECT_TRUE(allowed.count(push.native.fault) == 1)
        << host_processor() << ": " << push.native.fault;
}

// The flags that the program starts with, as the processor gives a task at privilege 3.
TEST(Differential, TheFlagsThatAProgramCanSee) {
    expect_alike({"pushfl", "pushfl\npopl %eax\n"});
    expect_alike({"pushfl after popfl of every bit",
                  "pushl $0xfffffeff\npopfl\npushfl\npopl %eax\n"
                  "pushl $0\npopfl\n"});
}

// A bounded number of random sequences; emulator_differential_fuzz runs any number.
TEST(DifferentialFuzz, RandomSequencesRunAlikeNativelyAndEmulated) {
    constexpr std::uint32_t FIRST_SEED = 1;
    constexpr std::uint32_t SEQUENCES = 600;
    FuzzTotals totals;
    for (std::uint32_t seed = FIRST_SEED; seed < FIRST_SEED + SEQUENCES; ++seed) {
        if (std::optional<Finding> f = check_seed(seed, totals)) {
            ADD_FAILURE() << "seed " << f->seed << " differs on " << host_processor() << ":\n"
                          << f->difference << "cut down to:\n"
                          << f->reproducer;
        }
    }
    EXPECT_EQ(totals.runs, SEQUENCES);
    // The sequences reach every kind of end.
    EXPECT_GT(totals.faults, 0u);
    EXPECT_LT(totals.faults, totals.runs);
}

}  // namespace
}  // namespace differential
