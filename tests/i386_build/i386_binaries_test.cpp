// The programs and libraries of the i386 build, as the real OS would get them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "binary_checks.h"
#include "support/i386_files.h"

namespace {

using namespace i386_build;
using ::testing::IsEmpty;

const std::string& build_dir = i386_files::directory();

std::string built(const char* path) { return i386_files::path(path); }

struct ProgramCase {
    const char* name;
    const char* path;
    const char* entry;
    std::vector<const Gate*> gates;
    friend void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.path; }
};

class I386Program : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(I386Program, IsAStaticFreestandingExecutableEnteredAtItsSymbol) {
    const ProgramCase& c = GetParam();
    std::string file = built(c.path);
    REQUIRE_I386_FILE(file);
    EXPECT_THAT(check_program({file, c.entry, c.gates, build_dir}), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    I386Build, I386Program,
    ::testing::Values(
        ProgramCase{"rd_driver", "rd_driver/rd_driver", "start", {&syscall_gate, &lowlib_gate}},
        ProgramCase{"pager", "pager/pager", "_main", {&lowlib_gate}},
        ProgramCase{"hello", "hello/hello", "_main", {&lowlib_gate}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

const char* const kernlib_archive = "kernel/ITRON/kernlib/libkernlib.a";
const char* const libc_archive = "kernel/POSIX/libc/libc.a";
const char* const runtime_archive = "platform/i386/libi386_runtime.a";
const char* const driver_archive = "rd_driver/librd_driver_core.a";
const char* const pager_archive = "pager/libpager_core.a";
const char* const hello_archive = "hello/libhello_core.a";

// The programs' own code is checked in its libraries too: a weak reference that nothing
// defines would vanish from the linked program as the address 0.
struct LibraryCase {
    const char* path;
    std::vector<const Gate*> gates;
    friend void PrintTo(const LibraryCase& c, std::ostream* out) { *out << c.path; }
};

class I386Library : public ::testing::TestWithParam<LibraryCase> {};

// What one library needs, another of the project defines (libc's _main calls the main
// of each console program) or the runtime does.
TEST_P(I386Library, NeedsNothingButTheProjectAndTheRuntime) {
    std::vector<std::string> definers;
    for (const char* archive : {kernlib_archive, libc_archive, runtime_archive, driver_archive,
                                pager_archive, hello_archive}) {
        definers.push_back(built(archive));
        REQUIRE_I386_FILE(definers.back());
    }
    EXPECT_THAT(check_library(built(GetParam().path), definers, GetParam().gates), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    I386Build, I386Library,
    ::testing::Values(LibraryCase{kernlib_archive, {&syscall_gate}},
                      LibraryCase{libc_archive, {&lowlib_gate}}, LibraryCase{runtime_archive, {}},
                      LibraryCase{driver_archive, {}}, LibraryCase{pager_archive, {}},
                      LibraryCase{hello_archive, {}}),
    [](const auto& case_info) {
        std::string name = std::filesystem::path(case_info.param.path).stem().string();
        return name.substr(3);  // without "lib"
    });

TEST(I386Build, CompiledFromNoHeaderOutsideTheProject) {
    REQUIRE_I386_FILE(built(".ninja_deps"));
    EXPECT_THAT(check_headers(build_dir, PROJECT_SOURCE_PATH, NINJA_PROGRAM), IsEmpty());
}

}  // namespace
