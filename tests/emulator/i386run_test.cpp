// The i386run command with the host platform behind the gates: what it refuses, how a
// faulting program ends, and a program's calls reaching the Linux layer and the host
// kernel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "child_process.h"
#include "fixture_files.h"
#include "kernel_dir.h"

namespace emulator_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string i386run = I386RUN_PROGRAM;
const std::string probe = fixture("probe");

Finished run_i386run(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = environment_with({})) {
    std::vector<std::string> argv = {"i386run"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(i386run, argv, env);
}

TEST(I386run, RefusesABadCommandLine) {
    const std::vector<std::string> lines[] = {
        {}, {"--argv0"}, {"--argv0", "name"}, {"-x", probe}, {"--"}, {"--argv0", "name", "--"}};
    for (const std::vector<std::string>& args : lines) {
        Finished f = run_i386run(args);
        EXPECT_EQ(f.status, 2) << ::testing::PrintToString(args);
        EXPECT_THAT(f.err,
                    StartsWith("usage: i386run [--argv0 NAME] [--] PROGRAM [ARGUMENT...]\n"));
        EXPECT_EQ(f.out, "");
    }
}

TEST(I386run, TakesTheProgramAfterItsOptions) {
    const std::vector<std::string> lines[] = {
        {probe, "aligned"}, {"--", probe, "aligned"}, {"--argv0", "-p", "--", probe, "aligned"}};
    for (const std::vector<std::string>& args : lines) {
        Finished f = run_i386run(args);
        EXPECT_EQ(f.status, 0) << ::testing::PrintToString(args) << ": " << f.err;
    }
}

TEST(I386run, RefusesAFileThatIsNoProgramOfTheI386Build) {
    KernelDir dir;  // for a scratch file
    std::string text = dir.base() + "/text";
    std::ofstream(text) << "not a program\n";
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.base() + "/missing", "cannot open: No such file or directory"},
        {text, "not an ELF file"},
        // A host program: 32-bit too, but for Linux's loader.
        {i386run, "a dynamically linked program"},
        {"/", "a directory, not a program"},
        {"/dev/zero", "not a regular file"},
    };
    for (const auto& c : cases) {
        Finished f = run_i386run({c.path});
        EXPECT_EQ(f.status, 126) << c.path;
        EXPECT_THAT(f.err, StartsWith("i386run: " + c.path + ": ")) << c.path;
        EXPECT_THAT(f.err, HasSubstr(c.reason)) << c.path;
    }
}

struct StopCase {
    const char* mode;
    const char* label;
    std::string message;  // @eip: the label's address; @any: any text
    int status;
};

class I386runStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(I386runStop, EndsWithOneLineNamingTheAddressAndTheStatusOfItsSignal) {
    const StopCase& c = GetParam();
    Finished f = run_i386run({probe, "fault", c.mode});
    std::string message = "i386run: " + probe + ": " + c.message + "\n";
    message.replace(message.find("@eip"), 4, hex(symbol_address(probe, c.label)));
    std::size_t any = message.find("@any");
    if (any == std::string::npos) {
        EXPECT_EQ(f.err, message);
    } else {
        EXPECT_THAT(f.err, StartsWith(message.substr(0, any)));
        EXPECT_THAT(f.err, ::testing::EndsWith(message.substr(any + 4)));
    }
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Probe, I386runStop,
    ::testing::Values(
        StopCase{"selector", "probe_selector",
                 "far call through selector 0x40, which is not a gate of this loader (0x30 "
                 "kernel, 0x38 lowlib), at EIP @eip",
                 139},
        StopCase{"instruction", "probe_instruction",
                 "invalid instruction (bytes 0f 0b@any) at EIP @eip", 132},
        StopCase{"write", "probe_write", "write to unmapped address 0x7ffe0000 at EIP @eip", 139},
        StopCase{"block", "probe_block",
                 "lowlib call 39 (write) at EIP @eip: its argument words at 0x20000000 lie "
                 "outside the program's memory",
                 139}),
    [](const ::testing::TestParamInfo<StopCase>& param) {
        std::string name = param.param.mode;
        for (char& ch : name) {
            ch = ch == '-' ? '_' : ch;
        }
        return name;
    });

TEST(I386run, CarriesOutTheCallsOnTheHostPlatform) {
    KernelDir dir;
    std::vector<std::string> env = environment_with(dir.env());
    env.push_back("PROBE_VARIABLE=its value");
    Finished f = run_i386run({"--argv0", "the probe", probe, "echo", "an argument"}, env);
    // _exit(argc); the debug console is the task's standard error.
    EXPECT_EQ(f.status, 3);
    EXPECT_EQ(f.err, "to the console\n");
    std::string expected = "the probe\necho\nan argument\n";
    for (const std::string& e : env) {
        expected += e + "\n";
    }
    // dbg_puts answers 0; write answers the bytes it wrote.
    EXPECT_EQ(f.out, expected + "0\n-1\n");
}

TEST(I386run, TheDataAreaIsTheLayersAndEndsAtItsBreak) {
    Finished f = run_i386run({probe, "data-area"});
    EXPECT_EQ(f.out, "0\n1234\n");
    EXPECT_EQ(f.err, "i386run: " + probe + ": write to unmapped address 0x10002000 at EIP " +
                         hex(symbol_address(probe, "probe_beyond_data")) + "\n");
    EXPECT_EQ(f.status, 139);
}

}  // namespace
}  // namespace emulator_test
