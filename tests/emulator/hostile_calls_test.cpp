// Calls whose words point where the program has no business: into the loader's own
// memory (its ELF header, its .got.plt, its .data, the pointer to the kernel backend), past
// the ends of the program's memory, into its code. Each must fail as the call's error
// (E_MACV -65 for a kernel call, EFAULT -14 for lowlib, in the error word too) and leave
// the loader as it was: the program goes on to its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture_files.h"
#include "support/kernel_dir.h"
#include "support/process.h"

namespace emulator_test {
namespace {

const std::string i386run = I386RUN_PROGRAM;
const std::string hostile = fixture("hostile");

struct HostileCase {
    const char* name;
    // The calls (see fixtures/hostile.cpp); {got.plt}, {data} and {backend} stand for the
    // loader's addresses.
    std::vector<std::string> calls;
    // What the program prints: a line for each call, then "end".
    std::string out;
    std::string input = "";
    std::string err = "";  // the debug console
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::string loader_address(const std::string& what) {
    if (what == "got.plt") {
        // Its last entries: its first ones may lie on a page that is read-only after start.
        Section got = section(i386run, ".got.plt");
        return hex(got.address + got.size - 16);
    }
    if (what == "data") {
        return hex(section(i386run, ".data").address);
    }
    return hex(symbol_address(i386run, "_ZN8platform12_GLOBAL__N_114kernel_backendE"));
}

std::string with_loader_addresses(std::string call) {
    for (std::size_t at; (at = call.find('{')) != std::string::npos;) {
        std::size_t end = call.find('}', at);
        call.replace(at, end + 1 - at, loader_address(call.substr(at + 1, end - at - 1)));
    }
    return call;
}

class HostileCall : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileCall, FailsAsTheCallsErrorAndTheProgramGoesOn) {
    const HostileCase& c = GetParam();
    support::KernelDir dir;
    std::vector<std::string> argv = {"i386run", hostile};
    for (const std::string& call : c.calls) {
        argv.push_back(with_loader_addresses(call));
    }
    support::Result f =
        support::run({.argv = argv, .program = i386run, .env = dir.env(), .input = c.input});
    EXPECT_EQ(f.out, c.out + "end\n") << ::testing::PrintToString(argv);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.status, 0);
}

const std::string FILLED_PAGE(4096, 'x');
// The top of the stack and the data area's first page after brk.
const std::string STACK_END = "0x07ff0000";
const std::string DATA_AREA_PAGE = "l40 0x10001000";

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileCall,
    ::testing::Values(
        // lowlib: a buffer or a path in the loader's memory (its .got.plt, its ELF header)
        // or in none, then the edges of the program's memory: its code, the stack's end,
        // the top of 4 GiB, the emulator's page, the break.
        HostileCase{"read_into_the_loaders_got_plt",
                    {"l25 0 {got.plt} 0x160", "l25 0 buf 4"},
                    "-14 -14\n4 0\n",
                    std::string(0x160, 'A')},
        HostileCase{"write_of_the_loaders_elf_header", {"l39 1 0x80000000 4"}, "-14 -14\n"},
        HostileCase{"open_of_a_path_in_the_loader", {"l23 4 0x80000000 0 0"}, "-14 -14\n"},
        HostileCase{"open_of_an_unmapped_path", {"l23 4 0x60000000 0 0"}, "-14 -14\n"},
        HostileCase{"read_into_code", {"l25 0 text 4"}, "-14 -14\n", "abcd"},
        HostileCase{"read_one_byte_past_the_stack",
                    {"l25 0 0x07fefffe 3", "l25 0 0x07fefffe 2"},
                    "-14 -14\n2 0\n",
                    "ab"},
        HostileCase{"write_that_wraps_past_4_gib", {"l39 1 0xfffffffe 4"}, "-14 -14\n"},
        HostileCase{"write_from_the_emulators_own_page", {"l39 1 0xfffff000 4"}, "-14 -14\n"},
        HostileCase{"window_size_into_the_loader", {"l10 1 0x130000 0x80000000"}, "-14 -14\n"},
        // Another command's argument is no address: the layer refuses the command.
        HostileCase{"other_fcntl_command", {"l10 1 5 0x80000000"}, "-22 -22\n"},
        HostileCase{"empty_write_anywhere", {"l39 1 0x80000000 0"}, "0 0\n"},
        HostileCase{"negative_length", {"l39 1 0x80000000 -1"}, "-22 -22\n"},
        HostileCase{
            "brk_into_the_loader", {"l40 0x80001000", "l40 0x0fff0000"}, "-12 -12\n-12 -12\n"},
        HostileCase{"read_past_the_break",
                    {DATA_AREA_PAGE, "l25 0 0x10000ffc 5", "l40 0x10000000", "l25 0 0x10000000 1"},
                    "0 0\n-14 -14\n0 0\n-14 -14\n",
                    "abcde"},
        HostileCase{"unaligned_argument_block", {"ul39 1 str 3"}, "hi\n3 0\n"},

        // kernel: a buffer, a size word, a packet or a string in the loader's memory (its
        // .data, the kernel backend's pointer), in the program's code or past its stack.
        // A receive checks the buffer's first byte and the size word before it takes a
        // message, which stays for the next receive.
        HostileCase{"receive_into_the_loaders_data",
                    {"k36 100 pkt", "k38 100 3 str", "k41 {data} buf 100", "k42 buf buf+64 100"},
                    "0\n0\n-65\n0\n"},
        HostileCase{
            "get_tid_onto_the_kernel_backend_pointer", {"k12 {backend}", "k12 buf"}, "-65\n0\n"},
        HostileCase{"receive_with_its_size_word_in_the_loader",
                    {"k36 100 pkt", "k38 100 3 str", "k41 buf {data} 100", "k41 buf buf+64 100",
                     "p buf+64", "l39 1 buf 3"},
                    "0\n0\n-65\n0\n3\nhi\n3 0\n"},
        HostileCase{"receive_into_code",
                    {"k36 100 pkt", "k38 100 3 str", "k41 text buf 100", "k42 buf buf+64 100"},
                    "0\n0\n-65\n0\n"},
        // Eight bytes for the four that are left of the stack: the message has been handed
        // over, and is gone (a poll finds nothing).
        HostileCase{"receive_of_a_message_that_does_not_fit",
                    {"k36 100 pkt", "k38 100 8 buf", "k41 " + STACK_END + "-4 buf 100",
                     "k42 buf buf+64 100"},
                    "0\n0\n-65\n-85\n"},
        HostileCase{"reference_packet_into_the_loader_or_past_the_stack",
                    // tskpri, the packet's second word, is 1.
                    {"k13 0x80000000 0", "k13 " + STACK_END + "-28 0", "k13 " + STACK_END + "-32 0",
                     "p " + STACK_END + "-28"},
                    "-65\n-65\n0\n1\n"},
        HostileCase{"wake_up_count_into_the_loader", {"k20 0x80000000 0"}, "-65\n"},
        HostileCase{"creation_packet_in_the_loader", {"k36 101 0x80000000"}, "-65\n"},
        HostileCase{"message_from_the_loader",
                    {"k36 100 pkt", "k38 100 64 0x80000000", "k38 100 64 0xffffffe0"},
                    "0\n-65\n-65\n"},
        HostileCase{"debug_string_in_the_loader", {"k100 0x80000000", "k100 0"}, "-65\n-65\n"},
        // A string that runs to the end of the data area without its NUL.
        HostileCase{"debug_string_without_its_end",
                    {DATA_AREA_PAGE, "l25 0 0x10000000 4096", "k100 0x10000ff0", "k100 str"},
                    "0 0\n4096 0\n-65\n0\n",
                    FILLED_PAGE,
                    "hi\n"},
        // The first task of a fresh kernel is 129.
        HostileCase{
            "unaligned_words_and_out_words",
            {"uk12 buf", "p buf", "k12 buf+1", "p buf+1", "k20 buf+3 0", "p buf+3", "k36 100 pkt",
             "k38 100 3 str", "k41 buf+9 buf+5 100", "p buf+5", "l39 1 buf+9 3"},
            "0\n129\n0\n129\n0\n0\n0\n0\n0\n3\nhi\n3 0\n"}),
    [](const ::testing::TestParamInfo<HostileCase>& param) {
        return std::string(param.param.name);
    });

}  // namespace
}  // namespace emulator_test
