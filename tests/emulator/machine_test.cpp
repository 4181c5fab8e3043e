// One machine in the test process, running the probe program with recording gates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "fixture_files.h"
#include "kernlib/service_calls.h"
#include "libc/lowlib_calls.h"
#include "machine/guest_layout.h"
#include "machine/machine.h"
#include "recording_gates.h"

namespace emulator_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the probe program in an emulated machine and judges it from outside: by the outcome's
// exited flag, status and message, and by the calls that the recording gates saw. The first
// argument after the program name picks what the probe does, and for "fault" the next one picks
// the kind of fault. Each test sets the gates' answers first, then calls run_probe, then looks at
// the record. Expected fault addresses come from the probe's own symbols, so they follow the
// program when it is rebuilt.
const std::string probe = fixture("probe");

// Reads the program anew and loads a new machine for each call, so runs share no machine state. If
// reading or loading fails, the test is marked as failed and the caller still gets an outcome,
// with exited false and status -1, which none of the tests expects.
emulator::Outcome run_probe(RecordingGates& gates, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
    std::string error;
    std::optional<emulator::ProgramImage> image = emulator::read_program(probe, error);
    if (!image) {
        ADD_FAILURE() << probe << ": " << error;
        return {false, -1, error};
    }
    std::unique_ptr<emulator::Machine> machine = emulator::Machine::load(
        *image, args, env, gates.gates(), emulator::Backend::unicorn, error);
    if (!machine) {
        ADD_FAILURE() << "cannot load " << probe << ": " << error;
        return {false, -1, error};
    }
    return machine->run();
}

TEST(Machine, HandsOverArgumentsAndEnvironmentAndCarriesOutBothGates) {
    RecordingGates gates;
    gates.kernel_result = 77;
    std::vector<std::string> args = {"probe", "echo", "two words", ""};
    emulator::Outcome outcome = run_probe(gates, args, {"A=1", "EMPTY="});

    EXPECT_TRUE(outcome.exited) << outcome.message;
    // The empty string counts as an argument: probe, echo, "two words" and "" make 4.
    EXPECT_EQ(outcome.status, 4);  // the probe ends with _exit(argc)
    // One line per argument, then one per environment string; the empty argument shows as the
    // blank line. The 77 is the kernel gate's result set above, which proves that the program
    // receives what the gate returns.
    EXPECT_EQ(gates.written(), "probe\necho\ntwo words\n\nA=1\nEMPTY=\n77\n-1\n");
    std::vector<GateCall> kernel = gates.kernel_calls();
    ASSERT_EQ(kernel.size(), 1u);
    EXPECT_EQ(kernel[0].number, kernlib::fn::dbg_puts);
    EXPECT_EQ(kernel[0].text, "to the console\n");
    const GateCall& last = gates.calls().back();
    EXPECT_EQ(last.number, libc::lowlib_fn::exit);
    EXPECT_THAT(last.words, ElementsAre(4));
}

TEST(Machine, EntersWithTheArgumentWordsOnACallSiteBoundary) {
    // The three lists differ in count and in string bytes: with E=1 the strings take 18, 20 and 23
    // bytes. The boundary must hold for each, so it cannot come from one lucky length.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"probe", "aligned"},
          std::vector<std::string>{"probe", "aligned", "x"},
          std::vector<std::string>{"probe", "aligned", "xy", "z"}}) {
        RecordingGates gates;
        emulator::Outcome outcome = run_probe(gates, args, {"E=1"});
        EXPECT_TRUE(outcome.exited) << outcome.message;
        EXPECT_EQ(outcome.status, 0) << args.size() << " arguments: &argc % 16";
    }
}

TEST(Machine, ZeroFillsWhatLiesBeyondTheFileBytesOfASegment) {
    RecordingGates gates;
    emulator::Outcome outcome = run_probe(gates, {"probe", "bss"});
    EXPECT_TRUE(outcome.exited) << outcome.message;
    EXPECT_EQ(outcome.status, 0) << "words of .bss that were not zero";
}

TEST(Machine, GatesKeepTheRegistersThatACalledFunctionKeeps) {
    RecordingGates gates;
    emulator::Outcome outcome = run_probe(gates, {"probe", "registers"});
    // A kept register leaves its bit clear, so 0 means that both gates kept all five. A lost ESI
    // at the lowlib gate, for example, would set bit 6 and give 64.
    EXPECT_TRUE(outcome.exited) << outcome.message;
    // Bits 0-4 for the kernel gate, 5-9 for lowlib: EBX, ESI, EDI, EBP, ESP.
    EXPECT_EQ(outcome.status, 0);
}

TEST(Machine, TheProgramReadsTheErrorWordThatTheLayerLeft) {
    // The values are negative or zero and the probe exits with the negated word, so -5 arrives as
    // status 5. The 0 shows that the word is read even when it holds no error.
    for (int value : {-5, 0, -2}) {
        RecordingGates gates;
        gates.error_word = value;
        emulator::Outcome outcome = run_probe(gates, {"probe", "error-word"});
        EXPECT_TRUE(outcome.exited) << outcome.message;
        EXPECT_EQ(outcome.status, -value);
    }
}

TEST(Machine, TheDataAreaFollowsBrkAndEndsThere) {
    RecordingGates gates;
    emulator::Outcome outcome = run_probe(gates, {"probe", "data-area"});
    EXPECT_EQ(gates.written(), "0\n1234\n");
    EXPECT_FALSE(outcome.exited);
    // The area is two pages long when the probe steps past it. The first address beyond the end
    // must already fault, so the message names the end itself.
    std::uint32_t end = emulator::DATA_AREA_START + 0x2000;
    EXPECT_EQ(outcome.message, "write to unmapped address " + hex(end) + " at EIP " +
                                   hex(symbol_address(probe, "probe_beyond_data")));
    EXPECT_EQ(outcome.status, 139);
}

struct FaultCase {
    const char* mode;
    const char* site;      // a label of the probe, or an address: where the fault is reported
    std::string expected;  // @eip stands for the site's address
};

// A leading 0 marks a hexadecimal address; anything else is looked up as a symbol, which cannot
// start with a digit. Addresses are needed for jumps to unmapped memory, where EIP is the target,
// such as 0x30000000, and no label exists.
std::uint32_t site_address(const char* site) {
    return site[0] == '0' ? static_cast<std::uint32_t>(std::stoul(site, nullptr, 16))
                          : symbol_address(probe, site);
}

class MachineFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MachineFault, StopsWithAMessageNamingTheAddress) {
    const FaultCase& c = GetParam();
    RecordingGates gates;
    emulator::Outcome outcome = run_probe(gates, {"probe", "fault", c.mode});
    EXPECT_FALSE(outcome.exited);
    EXPECT_EQ(gates.written(), "") << "the probe went on after the fault";
    std::string expected = c.expected;
    // Replaces every @eip, because some messages hold two: a write to the code itself names the
    // same address as target and as EIP. The loop ends since the hexadecimal text put in never
    // contains the marker.
    for (std::size_t at; (at = expected.find("@eip")) != std::string::npos;) {
        expected.replace(at, 4, hex(site_address(c.site)));
    }
    EXPECT_EQ(outcome.message, expected);
    // 128 + the signal Linux would send: SIGSEGV
    EXPECT_EQ(outcome.status, 139);
}

// The text opens and closes with a comma so that it fits between the selector and " at EIP" in the
// messages of all four far call cases.
const std::string not_a_gate = ", which is not a gate of this loader (0x30 kernel, 0x38 lowlib),";

// Each case becomes a test of its own. Several modes may share one site, as three of the copy
// cases share probe_copy: the same instruction then faults at different addresses.
INSTANTIATE_TEST_SUITE_P(
    Probe, MachineFault,
    ::testing::Values(
        FaultCase{"selector", "probe_selector",
                  "far call through selector 0x40" + not_a_gate + " at EIP @eip"},
        FaultCase{"null-descriptor", "probe_null_descriptor",
                  "far call through selector 0x28" + not_a_gate + " at EIP @eip"},
        FaultCase{"kernel-code", "probe_kernel_code",
                  "far call through selector 0x08" + not_a_gate + " at EIP @eip"},
        FaultCase{"hlt", "probe_hlt", "privileged instruction (hlt) at EIP @eip"},
        FaultCase{"cli", "probe_cli", "privileged instruction (cli) at EIP @eip"},
        FaultCase{"in", "probe_in",
                  "port input (in), which this loader does not support, at EIP @eip"},
        FaultCase{"out", "probe_out",
                  "port output (out), which this loader does not support, at EIP @eip"},
        FaultCase{"syscall", "probe_syscall",
                  "a Linux system call (syscall), which this loader does not support, at EIP @eip"},
        FaultCase{"sysenter", "probe_sysenter",
                  "a Linux system call (sysenter), which this loader does not support, at EIP "
                  "@eip"},
        FaultCase{"read", "probe_read", "read from unmapped address 0x20000000 at EIP @eip"},
        FaultCase{"null", "probe_null", "read from unmapped address 0x00000010 at EIP @eip"},
        FaultCase{"write", "probe_write", "write to unmapped address 0x7ffe0000 at EIP @eip"},
        FaultCase{"code-write", "probe_code_write", "write to read-only address @eip at EIP @eip"},
        FaultCase{"fetch", "0x30000000",
                  "instruction fetch from unmapped address 0x30000000 at EIP @eip"},
        FaultCase{"int", "probe_int", "software interrupt 0x80 (int $0x80) at EIP @eip"},
        FaultCase{"block", "probe_block",
                  "lowlib call 39 (write) at EIP @eip: its argument words at 0x20000000 lie "
                  "outside the program's memory"},
        // Through a pointer in memory, as through an immediate selector.
        FaultCase{"indirect", "probe_indirect",
                  "far call through selector 0x40" + not_a_gate + " at EIP @eip"},
        // Nothing of the loader, nor of the processor's own page, is the program's.
        FaultCase{"system-write", "probe_system_write",
                  "write to read-only address 0xfffff000 at EIP @eip"},
        FaultCase{"loader-read", "probe_loader_read",
                  "read from unmapped address 0x80000000 at EIP @eip"},
        // A string copy faults where the processor's first element out of bounds does.
        FaultCase{"copy-source", "probe_copy", "read from unmapped address 0x20000000 at EIP @eip"},
        FaultCase{"copy-destination", "probe_copy_destination",
                  "write to read-only address @eip at EIP @eip"},
        FaultCase{"copy-past-stack", "probe_copy",
                  "read from unmapped address 0x07ff0000 at EIP @eip"},
        FaultCase{"copy-onto-stack-end", "probe_copy",
                  "write to unmapped address 0x07ff0000 at EIP @eip"},
        FaultCase{"loader-jump", "0x80001000",
                  "instruction fetch from unmapped address 0x80001000 at EIP @eip"}),
    [](const ::testing::TestParamInfo<FaultCase>& param) {
        // GoogleTest accepts only letters, digits and underscores in these names, so
        // "null-descriptor" becomes "null_descriptor". Names must also be unique, so no two cases
        // may have the same mode.
        std::string name = param.param.mode;
        for (char& ch : name) {
            ch = ch == '-' ? '_' : ch;
        }
        return name;
    });

// The signal Linux would send for each, as the status.
struct TrapCase {
    // Also gives the label: "probe_" is put in front, so "int3" needs probe_int3 in the program.
    const char* mode;
    // A regular expression, since the bytes after an invalid instruction depend on what follows it
    // in the program: two are fixed and up to five more may come.
    std::string pattern;  // @eip stands for the label's address
    // 128 plus the signal number: 132 is SIGILL (4), 133 is SIGTRAP (5) and 136 is SIGFPE (8).
    int status;
};

TEST(Machine, OtherTrapsNameTheirKindAndTheirStatus) {
    const TrapCase cases[] = {
        {"instruction", R"(invalid instruction \(bytes 0f 0b( [0-9a-f]{2}){0,5}\) at EIP @eip)",
         132},
        {"int3", R"(breakpoint \(int3\) at EIP @eip)", 133},
        {"divide", "divide error at EIP @eip", 136},
        // Far calls and jumps need a pointer in memory; with a register they are invalid.
        {"lcallreg", R"(invalid instruction \(bytes ff d8( [0-9a-f]{2}){0,5}\) at EIP @eip)", 132},
        {"ljmpreg", R"(invalid instruction \(bytes ff e8( [0-9a-f]{2}){0,5}\) at EIP @eip)", 132},
    };
    for (const TrapCase& c : cases) {
        RecordingGates gates;
        emulator::Outcome outcome = run_probe(gates, {"probe", "fault", c.mode});
        std::string pattern = c.pattern;
        // Replaces one marker only, so each pattern must hold exactly one @eip. Without any, find
        // returns npos and replace throws.
        pattern.replace(pattern.find("@eip"), 4,
                        hex(symbol_address(probe, std::string("probe_") + c.mode)));
        EXPECT_FALSE(outcome.exited) << c.mode;
        EXPECT_TRUE(std::regex_match(outcome.message, std::regex(pattern)))
            << c.mode << ": " << outcome.message;
        EXPECT_EQ(outcome.status, c.status) << c.mode;
    }
}

TEST(Machine, StringCopiesGiveTheBytesAndRegistersOfOneElementAfterTheOther) {
    RecordingGates gates;
    emulator::Outcome outcome = run_probe(gates, {"probe", "copies"});
    EXPECT_TRUE(outcome.exited) << outcome.message;
    EXPECT_EQ(gates.written(), "");
    // The probe compares the results itself and exits with the number of cases that differ.
    EXPECT_EQ(outcome.status, 0) << "cases that differ";
}

TEST(Machine, AStackOverflowIsAWriteBelowTheStack) {
    RecordingGates gates;
    emulator::Outcome outcome = run_probe(gates, {"probe", "fault", "stack"});
    std::smatch match;
    // The match keeps iterators into outcome.message, so the outcome must stay alive and unchanged
    // until match[1] has been read below.
    ASSERT_TRUE(std::regex_match(outcome.message, match,
                                 std::regex("write to unmapped address 0x([0-9a-f]{8}) at EIP "
                                            "0x[0-9a-f]{8}")))
        << outcome.message;
    std::uint32_t address = static_cast<std::uint32_t>(std::stoul(match[1], nullptr, 16));
    EXPECT_LT(address, emulator::STACK_BOTTOM);
    // How far below the bottom the first failing write lands depends on the frame it belongs to,
    // so any address in the two pages below, 8192 bytes, is accepted.
    EXPECT_GE(address, emulator::STACK_BOTTOM - 2 * 4096);
}

TEST(Machine, AProgramCanBeLoadedAgainAfterTheLastOneEnded) {
    // This mode ends in a fault and not in an exit, and it moves the end of the data area. The
    // second round must print the same text, so nothing of the first may remain.
    for (int round = 0; round < 2; ++round) {
        RecordingGates gates;
        emulator::Outcome outcome = run_probe(gates, {"probe", "data-area"});
        EXPECT_EQ(gates.written(), "0\n1234\n") << "round " << round;
    }
}

}  // namespace
}  // namespace emulator_test
