// The reading of gate code, on instruction sequences as objdump prints them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gate_trace.h"

namespace {

using namespace i386_build;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each line goes through the same parser the real disassembly helper offers, so the cases can be
// written as text. The order of the lines is the order of execution that trace_gate sees.
std::vector<Instruction> code(const std::vector<std::string>& lines) {
    std::vector<Instruction> out;
    for (const std::string& line : lines) {
        out.push_back(parse_instruction(line));
    }
    return out;
}

TEST(ParseInstruction, SplitsOperandsOutsideParentheses) {
    // The commas inside the parentheses belong to the memory operand. Splitting at each comma
    // would give four operands here instead of two.
    Instruction insn = parse_instruction("mov    0x4(%esp,%eax,1),%edx");
    EXPECT_EQ(insn.mnemonic, "mov");
    EXPECT_THAT(insn.operands, ElementsAre("0x4(%esp,%eax,1)", "%edx"));
    // The symbol that objdump adds in angle brackets is dropped, so only the bare target address
    // remains as an operand.
    EXPECT_THAT(parse_instruction("call   8048100 <_ZN4libc5writeEiPKvi>").operands,
                ElementsAre("8048100"));
    // Selector and offset come out as two operands with their $ signs kept.
    EXPECT_THAT(parse_instruction("lcall  $0x38,$0x0").operands, ElementsAre("$0x38", "$0x0"));
    EXPECT_THAT(parse_instruction("ret").operands, IsEmpty());
}

// These texts are compared for equality, so a change of wording in trace_gate has to be repeated
// here.
const std::string eax_lost =
    "EAX does not hold the function number (first argument) at the far call";
const std::string edx_lost =
    "EDX does not hold the argument address (second argument) at the far call";
// Expected when the word is read only before the call or behind the ret, when it is only stored
// to, and when $0x7fff0020 loads the address as a constant. The address is spelled out in the
// text, so it must change together with error_word_operand.
const std::string no_read = "no read of the error word 0x7fff0020 after the far call";

struct TraceCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique in the table.
    const char* name;
    // Holding the address rather than a copy means that building a case does not read the gate,
    // which is defined elsewhere.
    const Gate* gate;
    std::vector<std::string> lines;
    // The complete list in the order reported, EAX before EDX; empty means that the code is
    // accepted.
    std::vector<std::string> problems;
    // GoogleTest finds this through the argument's type and prints the case name instead of the
    // object's raw bytes.
    friend void PrintTo(const TraceCase& c, std::ostream* out) { *out << c.name; }
};

class GateTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(GateTrace, FindsExactlyTheProblems) {
    // Comparing whole lists also catches surplus messages. In no_far_call, for example, EDX is
    // never loaded, yet the missing call must be the only problem named.
    EXPECT_EQ(trace_gate(code(GetParam().lines), *GetParam().gate), GetParam().problems);
}

// The first line satisfies the check because the error word is its source operand; the lines up to
// ret only process the value.
const std::vector<std::string> lowlib_tail = {"mov    0x7fff0020,%edx", "neg    %edx",
                                              "mov    %edx,0x0", "ret"};

// The head is taken by value and extended, so the shared tail stays unchanged for other cases.
std::vector<std::string> with_tail(std::vector<std::string> head,
                                   const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// On entry the return address is at 0(%esp), so the arguments are at 0x4 and 0x8. A push moves
// them to 0x8 and 0xc; a frame of 0x1c moves them to 0x20 and 0x24. In push_not_counted the old
// offsets therefore fetch the return address and the first argument, and both registers are wrong.
// The xor names only EAX, so EDX stays known. The cltd names no operand, and both registers are
// expected to be lost, although the processor changes only EDX.
INSTANTIATE_TEST_SUITE_P(
    Trace, GateTrace,
    ::testing::Values(
        TraceCase{"plain",
                  &syscall_gate,
                  {"mov    0x4(%esp),%eax", "mov    0x8(%esp),%edx", "lcall  $0x30,$0x0", "ret"},
                  {}},
        TraceCase{"after_a_push",
                  &syscall_gate,
                  {"push   %ebx", "mov    0x8(%esp),%eax", "mov    0xc(%esp),%edx",
                   "lcall  $0x30,$0x0", "pop    %ebx", "ret"},
                  {}},
        TraceCase{
            "push_not_counted",
            &syscall_gate,
            {"push   %ebx", "mov    0x4(%esp),%eax", "mov    0x8(%esp),%edx", "lcall  $0x30,$0x0"},
            {eax_lost, edx_lost}},
        TraceCase{"after_a_frame",
                  &syscall_gate,
                  {"sub    $0x1c,%esp", "mov    0x20(%esp),%eax", "mov    0x24(%esp),%edx",
                   "lcall  $0x30,$0x0"},
                  {}},
        TraceCase{"through_a_copy",
                  &syscall_gate,
                  {"mov    0x4(%esp),%ecx", "mov    0x8(%esp),%edx", "mov    %ecx,%eax",
                   "lcall  $0x30,$0x0"},
                  {}},
        TraceCase{"swapped",
                  &syscall_gate,
                  {"mov    0x8(%esp),%eax", "mov    0x4(%esp),%edx", "lcall  $0x30,$0x0"},
                  {eax_lost, edx_lost}},
        TraceCase{"overwritten",
                  &syscall_gate,
                  {"mov    0x4(%esp),%eax", "mov    0x8(%esp),%edx", "xor    %eax,%eax",
                   "lcall  $0x30,$0x0"},
                  {eax_lost}},
        TraceCase{"implicitly_overwritten",
                  &syscall_gate,
                  {"mov    0x8(%esp),%edx", "mov    0x4(%esp),%eax", "cltd", "lcall  $0x30,$0x0"},
                  {eax_lost, edx_lost}},
        TraceCase{"constant_number",
                  &syscall_gate,
                  {"mov    $0x11,%eax", "mov    0x8(%esp),%edx", "lcall  $0x30,$0x0"},
                  {eax_lost}},
        TraceCase{"branch_before",
                  &syscall_gate,
                  {"mov    0x4(%esp),%eax", "mov    0x8(%esp),%edx", "je     10 <x>",
                   "lcall  $0x30,$0x0"},
                  {"control flow (je) before the far call"}},
        TraceCase{"wrong_selector",
                  &syscall_gate,
                  {"mov    0x4(%esp),%eax", "mov    0x8(%esp),%edx", "lcall  $0x38,$0x0"},
                  {"far call $0x38,$0x0 instead of $0x30,$0x0"}},
        TraceCase{"wrong_offset",
                  &syscall_gate,
                  {"mov    0x4(%esp),%eax", "mov    0x8(%esp),%edx", "lcall  $0x30,$0x4"},
                  {"far call $0x30,$0x4 instead of $0x30,$0x0"}},
        TraceCase{"no_far_call",
                  &syscall_gate,
                  {"mov    0x4(%esp),%eax", "nop"},
                  {"no far call through $0x30"}},
        TraceCase{"two_far_calls",
                  &syscall_gate,
                  {"mov    0x4(%esp),%eax", "mov    0x8(%esp),%edx", "lcall  $0x30,$0x0",
                   "lcall  $0x30,$0x0"},
                  {"2 far calls instead of one"}},
        TraceCase{"lowlib",
                  &lowlib_gate,
                  with_tail({"mov    0x4(%esp),%eax", "mov    0x8(%esp),%edx", "lcall  $0x38,$0x0"},
                            lowlib_tail),
                  {}},
        TraceCase{"lowlib_read_by_subtraction",
                  &lowlib_gate,
                  {"mov    0x4(%esp),%eax", "mov    0x8(%esp),%edx", "lcall  $0x38,$0x0",
                   "xor    %edx,%edx", "sub    0x7fff0020,%edx", "ret"},
                  {}},
        TraceCase{"lowlib_read_after_return",
                  &lowlib_gate,
                  {"mov    0x4(%esp),%eax", "mov    0x8(%esp),%edx", "lcall  $0x38,$0x0", "ret",
                   "mov    0x7fff0020,%edx"},
                  {no_read}},
        TraceCase{"lowlib_read_before",
                  &lowlib_gate,
                  {"mov    0x7fff0020,%ecx", "mov    0x4(%esp),%eax", "mov    0x8(%esp),%edx",
                   "lcall  $0x38,$0x0", "ret"},
                  {no_read}},
        TraceCase{"lowlib_store_is_no_read",
                  &lowlib_gate,
                  {"mov    0x4(%esp),%eax", "mov    0x8(%esp),%edx", "lcall  $0x38,$0x0",
                   "mov    %edx,0x7fff0020", "ret"},
                  {no_read}},
        TraceCase{"lowlib_address_is_no_read",
                  &lowlib_gate,
                  {"mov    0x4(%esp),%eax", "mov    0x8(%esp),%edx", "lcall  $0x38,$0x0",
                   "mov    $0x7fff0020,%edx", "ret"},
                  {no_read}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
