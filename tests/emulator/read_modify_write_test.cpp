// Which instructions the processor checks as a write of their memory operand, though
// they read it first.
#include "unicorn/read_modify_write.h"

#include <gtest/gtest.h>

#include <vector>

namespace emulator_test {
namespace {

// The rows vary one deciding thing at a time. 01 03 and 01 C3 share an opcode, but the top two
// bits of C3 are 11, which name a register, so no memory is written. FF 03, FF 13 and FF 33 differ
// only in bits 3 to 5 of the second byte (0, 2 and 6), so the opcode byte alone cannot settle the
// answer.
TEST(ReadModifyWrite, TellsTheInstructionsThatWriteBackTheirMemoryOperand) {
    const struct {
        const char* what;
        std::vector<std::uint8_t> code;
        // True only where the same memory operand is read and then written: movl and sete store
        // without reading, and pushl reads its operand but writes the stack.
        bool expected;
    } cases[] = {
        {"addl %eax, (%ebx)", {0x01, 0x03}, true},
        {"addl (%ebx), %eax", {0x03, 0x03}, false},
        {"addl %eax, %ebx", {0x01, 0xC3}, false},
        {"xorb %al, 0x10(%esi)", {0x30, 0x46, 0x10}, true},
        {"cmpl %eax, (%ebx)", {0x39, 0x03}, false},
        {"addl $1, (%ebx)", {0x83, 0x03, 0x01}, true},
        {"cmpl $1, (%ebx)", {0x83, 0x3B, 0x01}, false},
        {"lock addl %eax, (%ebx)", {0xF0, 0x01, 0x03}, true},
        {"addw %ax, %fs:(%ebx)", {0x64, 0x66, 0x01, 0x03}, true},
        {"xchgl %eax, (%ebx)", {0x87, 0x03}, true},
        {"movl %eax, (%ebx)", {0x89, 0x03}, false},
        {"incl (%ebx)", {0xFF, 0x03}, true},
        {"call *(%ebx)", {0xFF, 0x13}, false},
        {"pushl (%ebx)", {0xFF, 0x33}, false},
        {"negl (%ebx)", {0xF7, 0x1B}, true},
        {"testl $1, (%ebx)", {0xF7, 0x03, 1, 0, 0, 0}, false},
        {"mull (%ebx)", {0xF7, 0x23}, false},
        {"shll $3, (%ebx)", {0xC1, 0x23, 0x03}, true},
        {"rcrl %cl, (%ebx)", {0xD3, 0x1B}, true},
        {"btsl %eax, (%ebx)", {0x0F, 0xAB, 0x03}, true},
        {"btl %eax, (%ebx)", {0x0F, 0xA3, 0x03}, false},
        {"btl $3, (%ebx)", {0x0F, 0xBA, 0x23, 0x03}, false},
        {"btcl $3, (%ebx)", {0x0F, 0xBA, 0x3B, 0x03}, true},
        {"shldl $4, %eax, (%ebx)", {0x0F, 0xA4, 0x03, 0x04}, true},
        {"cmpxchgl %eax, (%ebx)", {0x0F, 0xB1, 0x03}, true},
        {"xaddl %eax, (%ebx)", {0x0F, 0xC1, 0x03}, true},
        {"cmpxchg8b (%ebx)", {0x0F, 0xC7, 0x0B}, true},
        {"sete (%ebx)", {0x0F, 0x94, 0x03}, false},
        {"popl (%ebx)", {0x8F, 0x03}, false},
        {"nothing", {}, false},
        {"prefixes alone", {0xF0, 0x66}, false},
    };
    // The last two rows hold no opcode: an empty vector, whose data() may be null, and two
    // prefixes with nothing after them. Both must give false.
    for (const auto& c : cases) {
        EXPECT_EQ(emulator::reads_and_writes_memory(c.code.data(), c.code.size()), c.expected)
            << c.what;
    }
}

}  // namespace
}  // namespace emulator_test
