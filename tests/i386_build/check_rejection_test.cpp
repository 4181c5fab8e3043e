// The checks of the i386 build, shown to fail: each fixture carries one fault.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "binary_checks.h"

namespace {

using namespace i386_build;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string fixtures = FIXTURE_DIR;
// Holds just the addresses of the gates, so it does not depend on whether gate_trace.cpp has
// initialised them yet.
const std::vector<const Gate*> both_gates = {&syscall_gate, &lowlib_gate};

// Fills Program in the order of its fields: file, entry, gates, build root. Since check_program
// reads the link map beside the program, a fixture needs its .map file in the same directory.
Findings check_fixture_program(const std::string& name, const char* entry = "start") {
    return check_program({fixtures + "/" + name, entry, both_gates, FIXTURE_BUILD_ROOT});
}

// The counterpart of the rejections: without it, checks that complain about every file would pass
// all the tests below.
TEST(CheckRejection, TheFaultlessFixturePasses) {
    EXPECT_THAT(check_fixture_program("good"), IsEmpty());
}

// One fixture and one sentence it must provoke. A fixture with several faults appears in several
// cases, so a failing test names the exact finding that went missing.
struct RejectionCase {
    const char* fixture;
    const char* finding;  // part of the sentence the check must produce
    // GoogleTest finds this through the argument type and uses it in failure messages; otherwise
    // it would print the struct as raw bytes.
    friend void PrintTo(const RejectionCase& c, std::ostream* out) {
        *out << c.fixture << ": " << c.finding;
    }
};

class ProgramRejection : public ::testing::TestWithParam<RejectionCase> {};

// Asks for one finding that contains the text and tolerates others. host_program needs that, as it
// breaks many rules at once and each of its cases looks for a different one.
TEST_P(ProgramRejection, FindsTheFault) {
    EXPECT_THAT(check_fixture_program(GetParam().fixture), Contains(HasSubstr(GetParam().finding)));
}

// The expected texts are parts of the messages in binary_checks.cpp and gate_trace.cpp, so
// rewording a message there means changing it here. error_word_first shows that reading the error
// word before the far call does not count as reading it.
INSTANTIATE_TEST_SUITE_P(
    CheckRejection, ProgramRejection,
    ::testing::Values(
        RejectionCase{"host_program", "asks for an interpreter (PT_INTERP)"},
        RejectionCase{"host_program", "has a dynamic section (PT_DYNAMIC)"},
        RejectionCase{"host_program", "has sections of dynamic linking"},
        RejectionCase{"host_program",
                      "has sections of the host's start-up: .fini .init .note.ABI-tag"},
        RejectionCase{"host_program", "contains text of the host libraries"},
        RejectionCase{"host_program", "has undefined symbols"},
        RejectionCase{"host_program", "refers to symbols of the host libraries"},
        RejectionCase{"host_program", "links files from outside the build tree"},
        RejectionCase{"host_program", "0 global functions named start"},
        RejectionCase{"elf64", "is not an i386 ELF32 file"},
        RejectionCase{"wrong_entry", "is not start at"},
        RejectionCase{"high_load", "is not within 0x1000 to 0x10000000"},
        RejectionCase{"syscall_selector",
                      "call_syscall: far call $0x31,$0x0 instead of $0x30,$0x0"},
        RejectionCase{"lowlib_selector", "call_lowlib: far call $0x30,$0x0 instead of $0x38,$0x0"},
        RejectionCase{"swapped_registers", "call_syscall: EAX does not hold the function number"},
        RejectionCase{"swapped_registers", "call_syscall: EDX does not hold the argument address"},
        RejectionCase{"no_error_word", "call_lowlib: no read of the error word 0x7fff0020"},
        RejectionCase{"error_word_first", "call_lowlib: no read of the error word 0x7fff0020"},
        RejectionCase{"stray_far_call", "has far calls outside the gates, in start"},
        RejectionCase{"host_text", "contains text of the host libraries: GLIBC"}),
    [](const auto& case_info) {
        // Test names must be unique within the suite. The index sees to that where a fixture
        // occurs more than once, as in 0_host_program and 1_host_program.
        return std::to_string(case_info.index) + "_" + case_info.param.fixture;
    });

// Unlike the program cases, each case brings its own gates; an empty list means that no gate is
// demanded of the library.
struct LibraryRejectionCase {
    const char* library;
    std::vector<const Gate*> gates;
    const char* finding;
    friend void PrintTo(const LibraryRejectionCase& c, std::ostream* out) {
        *out << c.library << ": " << c.finding;
    }
};

class LibraryRejection : public ::testing::TestWithParam<LibraryRejectionCase> {};

TEST_P(LibraryRejection, FindsTheFault) {
    const LibraryRejectionCase& c = GetParam();
    std::string file = fixtures + "/" + c.library;
    // The library is its own only definer, so references between its members resolve, while a name
    // from elsewhere, such as puts, is reported as missing.
    EXPECT_THAT(check_library(file, {file}, c.gates), Contains(HasSubstr(c.finding)));
}

// libforeign_library.a appears twice: without gates for its unresolved puts, and with the syscall
// gate for the lack of that routine.
INSTANTIATE_TEST_SUITE_P(
    CheckRejection, LibraryRejection,
    ::testing::Values(
        LibraryRejectionCase{
            "libforeign_library.a",
            {},
            "needs symbols that neither the project nor the runtime defines: puts"},
        LibraryRejectionCase{"libforeign_library.a", {&syscall_gate}, "no call_syscall"},
        LibraryRejectionCase{
            "libweak_reference.a", {}, "the runtime defines: _Z16missing_functionv"},
        LibraryRejectionCase{
            "libconstructor_library.a", {}, "constructors or destructors that nothing would run"},
        LibraryRejectionCase{
            "libhost_compiled_library.a", {}, "is not an i386 ELF32 file of type REL"}),
    [](const auto& case_info) {
        std::string name = std::to_string(case_info.index) + "_" + case_info.param.library;
        for (char& c : name) {
            // GoogleTest allows letters, digits and underscores in a name, so
            // 0_libforeign_library.a becomes 0_libforeign_library_a. The cast matters because
            // isalnum is undefined for negative char values.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// The host configuration compiles its tests against the host's headers.
TEST(CheckRejection, HostHeadersAreFound) {
    // If ninja failed, its error would be the only finding, so this passes only when the recorded
    // dependencies were really read.
    EXPECT_THAT(check_headers(FIXTURE_BUILD_ROOT, PROJECT_SOURCE_PATH, NINJA_PROGRAM),
                Contains(HasSubstr("include headers from outside the project")));
}

}  // namespace
