// The processor's own exceptions, as a native program meets them (vector, error code,
// CR2, EIP), named as the emulator's hooks name the same stops: one table of what a
// program at privilege 3 makes the processor raise.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "faults/faults.h"

namespace emulator_test {
namespace {

struct ExceptionCase {
    const char* what;
    std::uint32_t vector;
    std::uint32_t error_code;
    std::uint32_t cr2;
    std::uint32_t eip;
    std::vector<std::uint8_t> code;  // at EIP
    std::vector<std::uint8_t> before;
    std::string message;
    int status;
};

constexpr std::uint32_t EIP = 0x08048123;

TEST(Exception, NamesWhatTheProcessorRaisesAsTheEmulatorNamesIt) {
    const std::string not_a_gate =
        ", which is not a gate of this loader (0x30 kernel, 0x38 lowlib), at EIP 0x08048123";
    const ExceptionCase cases[] = {
        // Page faults: present bit, write bit, instruction fetch bit.
        {"read, not present",
         14,
         0x4,
         0x20000000,
         EIP,
         {0x8b},
         {},
         "read from unmapped address 0x20000000 at EIP 0x08048123",
         139},
        {"write, not present",
         14,
         0x6,
         0x7ffe0000,
         EIP,
         {0x89},
         {},
         "write to unmapped address 0x7ffe0000 at EIP 0x08048123",
         139},
        {"write, read-only",
         14,
         0x7,
         0x08048000,
         EIP,
         {0x89},
         {},
         "write to read-only address 0x08048000 at EIP 0x08048123",
         139},
        {"fetch, not present",
         14,
         0x14,
         0x30000000,
         0x30000000,
         {},
         {},
         "instruction fetch from unmapped address 0x30000000 at EIP 0x30000000",
         139},
        {"fetch, no-execute",
         14,
         0x15,
         0x10000000,
         0x10000000,
         {},
         {},
         "instruction fetch from non-executable address 0x10000000 at EIP 0x10000000",
         139},
        // General protection: by the instruction that made it.
        {"far call, immediate",
         13,
         0x40,
         0,
         EIP,
         {0x9a, 0, 0, 0, 0, 0x40, 0},
         {},
         "far call through selector 0x40" + not_a_gate,
         139},
        {"far jump, immediate",
         13,
         0x28,
         0,
         EIP,
         {0xea, 0, 0, 0, 0, 0x28, 0},
         {},
         "far jump through selector 0x28" + not_a_gate,
         139},
        {"hlt", 13, 0, 0, EIP, {0xf4}, {}, "privileged instruction (hlt) at EIP 0x08048123", 139},
        {"cli", 13, 0, 0, EIP, {0xfa}, {}, "privileged instruction (cli) at EIP 0x08048123", 139},
        {"in",
         13,
         0,
         0,
         EIP,
         {0xe4, 0x60},
         {},
         "port input (in), which this loader does not support, at EIP 0x08048123",
         139},
        {"out",
         13,
         0,
         0,
         EIP,
         {0xe6, 0x80},
         {},
         "port output (out), which this loader does not support, at EIP 0x08048123",
         139},
        {"sysenter",
         13,
         0,
         0,
         EIP,
         {0x0f, 0x34},
         {},
         "a Linux system call (sysenter), which this loader does not support, at EIP 0x08048123",
         139},
        // int n through a descriptor of privilege 0: the error code names it, EIP is the
        // instruction's.
        {"int $0x80",
         13,
         0x80 * 8 + 2,
         0,
         EIP,
         {0xcd, 0x80},
         {},
         "software interrupt 0x80 (int $0x80) at EIP 0x08048123",
         139},
        // Invalid instructions, syscall among them in 32-bit mode.
        {"ud2",
         6,
         0,
         0,
         EIP,
         {0x0f, 0x0b},
         {},
         "invalid instruction (bytes 0f 0b) at EIP 0x08048123",
         132},
        {"ff d8",
         6,
         0,
         0,
         EIP,
         {0xff, 0xd8},
         {},
         "invalid instruction (bytes ff d8) at EIP 0x08048123",
         132},
        {"syscall",
         6,
         0,
         0,
         EIP,
         {0x0f, 0x05},
         {},
         "a Linux system call (syscall), which this loader does not support, at EIP 0x08048123",
         139},
        // Traps name the instruction before the EIP they report.
        {"int3",
         3,
         0,
         0,
         EIP + 1,
         {0x90},
         {0x90, 0xcc},
         "breakpoint (int3) at EIP 0x08048123",
         133},
        {"divide", 0, 0, 0, EIP, {0xf7, 0xf1}, {}, "divide error at EIP 0x08048123", 136},
    };
    for (const ExceptionCase& c : cases) {
        emulator::CodeBytes code;
        code.at = c.code;
        code.before = c.before;
        emulator::Fault f = emulator::exception(c.vector, c.error_code, c.cr2, c.eip, code);
        EXPECT_EQ(f.message, c.message) << c.what;
        EXPECT_EQ(f.status, c.status) << c.what;
        // The EIP the message names is the fault's, and its place follows it there.
        char at_eip[32];
        std::snprintf(at_eip, sizeof at_eip, " at EIP 0x%08x", f.eip);
        std::size_t named = c.message.find(at_eip);
        ASSERT_NE(named, std::string::npos) << c.what;
        std::string located = c.message;
        located.insert(named + std::strlen(at_eip), " in f (f.cpp:1)");
        EXPECT_EQ(emulator::located(f, "f (f.cpp:1)"), located) << c.what;
    }
}

TEST(Exception, AFarCallThroughAPointerNamesTheSelectorInIt) {
    emulator::CodeBytes code;
    code.at = {0xff, 0x18};  // lcall *(%eax)
    code.far_selector = 0x40;
    emulator::Fault f = emulator::exception(13, 0x40, 0, EIP, code);
    EXPECT_EQ(f.message,
              "far call through selector 0x40, which is not a gate of this loader (0x30 kernel, "
              "0x38 lowlib), at EIP 0x08048123");
    code.at = {0xff, 0x28};  // ljmp *(%eax)
    f = emulator::exception(13, 0x40, 0, EIP, code);
    EXPECT_EQ(f.message.substr(0, 31), "far jump through selector 0x40,");
}

}  // namespace
}  // namespace emulator_test
