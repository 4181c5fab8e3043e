// The i386run command with the host platform behind the gates: what it refuses, how a
// faulting program ends, and a program's calls reaching the Linux layer and the host
// kernel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "fixture_files.h"
#include "support/kernel_dir.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace emulator_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string i386run = I386RUN_PROGRAM;
const std::string probe = fixture("probe");

// i386run with these arguments, in the test's environment changed by env, or in exactly
// env.
support::Result run_i386run(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}, bool exact_env = false) {
    // The process sees the bare name i386run as its argv[0], while program holds the path of the
    // file that is run.
    std::vector<std::string> argv = {"i386run"};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run({.argv = argv, .program = i386run, .env = env, .exact_env = exact_env});
}

// Matched only as the start of the help text, so what follows the usage lines can change without
// touching this string.
const std::string usage =
    "usage: i386run [--backend unicorn|auto] [--argv0 NAME] [--gdb WHERE] [--] PROGRAM "
    "[ARGUMENT...]\n";
// The second line of a refused command line. The tests compare the whole of standard error, so a
// change of even one character here or in the loader fails them.
const std::string try_help = "Try 'i386run --help' for more information.\n";

// The probe's source, as the loader names it when run from the top of the tree.
const std::string probe_source = "tests/emulator/fixtures/probe.cpp";

// The number of the probe's source line that holds text.
int probe_line(const std::string& text) {
    std::ifstream in(std::string(SOURCE_ROOT) + "/" + probe_source);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.find(text) != std::string::npos) {
            return n;
        }
    }
    ADD_FAILURE() << "no line with " << text << " in " << probe_source;
    return 0;
}

std::string in_probe(const std::string& function, int line) {
    return " in " + function + " (" + probe_source + ":" + std::to_string(line) + ")";
}

// i386run from the top of the tree, which the loader names the source files from.
support::Result run_i386run_at_top(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"i386run"};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run({.argv = argv, .program = i386run, .cwd = SOURCE_ROOT});
}

// A refusal has three parts that scripts can rely on: status 2, nothing on standard output, and
// exactly two lines on standard error, the first naming the option or value at fault. The ports 0
// and 65536 are the nearest values outside the accepted range on either side.
TEST(I386run, RefusesABadCommandLineNamingWhatIsWrong) {
    const struct {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{}, "i386run: no program given"},
        {{"--argv0"}, "i386run: --argv0 needs a value"},
        {{"--argv0", "name"}, "i386run: no program given"},
        {{"-x", probe}, "i386run: unknown option: -x"},
        {{"--frobnicate", probe}, "i386run: unknown option: --frobnicate"},
        {{"--"}, "i386run: no program given"},
        {{"--argv0", "name", "--"}, "i386run: no program given"},
        {{"--backend", "qemu", probe}, "i386run: --backend: not a backend: qemu (unicorn or auto)"},
        // The retired backend's name, as scripts may still give it.
        {{"--backend", "kvm", probe}, "i386run: --backend: not a backend: kvm (unicorn or auto)"},
        {{"--backend"}, "i386run: --backend needs a value"},
        {{"--gdb"}, "i386run: --gdb needs a value"},
        {{"--gdb", "0.0.0.0:1234", probe},
         "i386run: --gdb: only localhost:PORT or a Unix socket path, not 0.0.0.0:1234"},
        {{"--gdb", "example.org:1234", probe},
         "i386run: --gdb: only localhost:PORT or a Unix socket path, not example.org:1234"},
        {{"--gdb", ":1234", probe},
         "i386run: --gdb: only localhost:PORT or a Unix socket path, not :1234"},
        {{"--gdb", "localhost:0", probe}, "i386run: --gdb: not a port from 1 to 65535: 0"},
        {{"--gdb", "localhost:65536", probe}, "i386run: --gdb: not a port from 1 to 65535: 65536"},
        {{"--gdb", "localhost:http", probe}, "i386run: --gdb: not a port from 1 to 65535: http"},
        {{"--gdb", "1234", probe}, "i386run: --gdb: a port is given as localhost:PORT, not 1234"},
    };
    for (const auto& c : cases) {
        support::Result f = run_i386run(c.args);
        EXPECT_EQ(f.status, 2) << ::testing::PrintToString(c.args);
        EXPECT_EQ(f.err, c.first_line + "\n" + try_help) << ::testing::PrintToString(c.args);
        EXPECT_EQ(f.out, "");
    }
    // A bad name from the environment is refused just like one from the option, but the message
    // names the variable, so the user knows which of the two to correct.
    support::Result f = run_i386run({probe, "aligned"}, {"ITRON_I386RUN_BACKEND=bochs"});
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.err, "i386run: ITRON_I386RUN_BACKEND: not a backend: bochs (unicorn or auto)\n" +
                         try_help);
}

TEST(I386run, HelpAndVersionToAnOutputThatCannotBeWrittenFail) {
    const struct {
        const char* option;
        const char* redirect;
        std::string err;
    } cases[] = {
        {"--help", ">/dev/full", "No space left on device"},
        {"--version", ">/dev/full", "No space left on device"},
        {"--help", ">&-", "Bad file descriptor"},
        {"--version", ">&-", "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        // The shell sets up the redirection, then exec replaces it with i386run, so the status is
        // the loader's own. The second "sh" only fills $0; the program and its option become "$@".
        // Writing to /dev/full fails with ENOSPC, and >&- closes descriptor 1, so a write to it
        // fails with EBADF.
        support::Result f =
            support::run({.argv = {"sh", "-c", std::string("exec \"$@\" ") + c.redirect, "sh",
                                   i386run, c.option}});
        EXPECT_EQ(f.status, 1) << c.option << " " << c.redirect;
        EXPECT_EQ(f.err, "i386run: cannot write to standard output: " + c.err + "\n")
            << c.option << " " << c.redirect;
    }
}

TEST(I386run, HelpAndVersionGoToStandardOutput) {
    for (const char* option : {"--help", "-h"}) {
        // The probe after the option must not be run: help alone decides the status and the
        // output.
        support::Result f = run_i386run({option, probe});
        EXPECT_EQ(f.status, 0) << option;
        EXPECT_THAT(f.out, StartsWith(usage)) << option;
        EXPECT_THAT(f.out, HasSubstr("--backend auto")) << option;
        EXPECT_THAT(f.out, Not(HasSubstr("kvm"))) << option;
        EXPECT_THAT(f.out, Not(HasSubstr("KVM"))) << option;
        EXPECT_EQ(f.err, "") << option;
    }
    support::Result f = run_i386run({"--version"});
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, std::string("i386run ") + ITRON_VERSION + "\n");
    EXPECT_EQ(f.err, "");
}

TEST(I386run, TheBackendOptionComesBeforeTheEnvironment) {
    // The option wins over a name the environment gives, which is then not looked at.
    support::Result f =
        run_i386run({"--backend", "unicorn", probe, "aligned"}, {"ITRON_I386RUN_BACKEND=bochs"});
    // Status 0 is the proof here, since the same variable without the option ends in status 2.
    EXPECT_EQ(f.status, 0) << f.err;
    // Each accepted name is given by both routes, as option (g) and as environment variable (h),
    // so that the two cannot drift apart in what they accept.
    for (const char* backend : {"unicorn", "auto"}) {
        support::Result g = run_i386run({"--backend", backend, probe, "aligned"});
        EXPECT_EQ(g.status, 0) << backend << ": " << g.err;
        support::Result h =
            run_i386run({probe, "aligned"}, {std::string("ITRON_I386RUN_BACKEND=") + backend});
        EXPECT_EQ(h.status, 0) << backend << ": " << h.err;
    }
}

TEST(I386run, TakesTheProgramAfterItsOptions) {
    // In the last line "-p" looks like an option but is the value of --argv0, so it must be taken
    // as it stands; the "--" after it then ends the options.
    const std::vector<std::string> lines[] = {
        {probe, "aligned"}, {"--", probe, "aligned"}, {"--argv0", "-p", "--", probe, "aligned"}};
    for (const std::vector<std::string>& args : lines) {
        support::Result f = run_i386run(args);
        EXPECT_EQ(f.status, 0) << ::testing::PrintToString(args) << ": " << f.err;
    }
}

TEST(I386run, RefusesAFileThatIsNoProgramOfTheI386Build) {
    support::TempDir dir;  // for a scratch file
    std::string text = dir.path() + "/text";
    std::ofstream(text) << "not a program\n";
    const struct {
        std::string path;
        std::string reason;
        int status;  // as a shell's: 127 not found, 126 not a program
    } cases[] = {
        {dir.path() + "/missing", "cannot open: No such file or directory", 127},
        {dir.path() + "/missing/below", "cannot open: No such file or directory", 127},
        {text, "not an ELF file", 126},
        // A host program: 32-bit too, but for Linux's loader.
        {i386run,
         "a dynamically linked program, as one built for Linux is: this loader applies no "
         "relocations; build it for the target",
         126},
        {"/", "a directory, not a program", 126},
        {"/dev/zero", "not a regular file", 126},
    };
    for (const auto& c : cases) {
        support::Result f = run_i386run({c.path});
        EXPECT_EQ(f.status, c.status) << c.path;
        EXPECT_THAT(f.err, StartsWith("i386run: " + c.path + ": ")) << c.path;
        EXPECT_THAT(f.err, HasSubstr(c.reason)) << c.path;
    }
}

// One way for the probe to fault. The mode is the argument after "fault" that selects it, and the
// label marks the faulting instruction in the probe: it must be a symbol of the program and also
// stand in the source followed by a colon, as both its address and its line are looked up.
struct StopCase {
    const char* mode;
    const char* label;
    // @eip: the label's address, followed by the function and the label's source line;
    // @any: any text
    std::string message;
    // 128 plus the number of the signal a native program would die of: 139 is 128 + 11 for
    // SIGSEGV, 132 is 128 + 4 for SIGILL.
    int status;
};

class I386runStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(I386runStop, EndsWithOneLineNamingTheAddressItsPlaceInTheSourceAndTheStatusOfItsSignal) {
    const StopCase& c = GetParam();
    support::Result f = run_i386run_at_top({probe, "fault", c.mode});
    std::string message = "i386run: " + probe + ": " + c.message + "\n";
    // Each message must contain @eip: without it find returns npos and replace throws. The four
    // characters give way to the symbol's address and its place, such as "0x... in fault
    // (tests/emulator/fixtures/probe.cpp:N)". The loader has to run from the top of the tree for
    // that relative path to match.
    message.replace(message.find("@eip"), 4,
                    hex(symbol_address(probe, c.label)) +
                        in_probe("fault", probe_line(std::string(c.label) + ":")));
    // Searched for after @eip has been filled in, so the tail compared below already holds the
    // real address. With @any, the text before it and the text after its four characters must
    // match, and what lies between is free; without it, the whole of standard error must match.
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

// The bytes 0f 0b are the ud2 instruction. ff d8 and ff e8 encode a far call and a far jump with a
// register where the processor demands a memory operand, so both count as invalid instructions
// rather than as calls through a bad selector. The bytes printed after these two depend on what
// follows in the probe, hence @any.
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
                 139},
        StopCase{"lcallreg", "probe_lcallreg", "invalid instruction (bytes ff d8@any) at EIP @eip",
                 132},
        StopCase{"ljmpreg", "probe_ljmpreg", "invalid instruction (bytes ff e8@any) at EIP @eip",
                 132},
        StopCase{"indirect", "probe_indirect",
                 "far call through selector 0x40, which is not a gate of this loader (0x30 "
                 "kernel, 0x38 lowlib), at EIP @eip",
                 139}),
    [](const ::testing::TestParamInfo<StopCase>& param) {
        std::string name = param.param.mode;
        for (char& ch : name) {
            // GoogleTest takes only letters, digits and underscores in the name of a parameterized
            // test, so a mode such as "data-area" would have to become "data_area".
            ch = ch == '-' ? '_' : ch;
        }
        return name;
    });

TEST(I386run, AProgramThatLoopsForEverEndsWithTheSignalAsANativeOneDoes) {
    for (int signal : {SIGTERM, SIGINT}) {
        // A new process for each signal, as the first one is gone once its signal has ended it.
        support::Process looping(
            {.argv = {"i386run", probe, "fault", "endless"}, .program = i386run});
        // Its line on standard error comes before the loop, which runs until the signal.
        looping.wait_for_err("looping\n");
        // 143 for SIGTERM and 130 for SIGINT, the statuses a shell reports for a native program
        // ended by them.
        EXPECT_EQ(looping.end_with(signal), 128 + signal) << signal;
    }
}

TEST(I386run, CarriesOutTheCallsOnTheHostPlatform) {
    support::KernelDir dir;
    // The complete environment is built here and passed with exact_env, because the probe prints
    // every entry it receives: one more, one missing or another order would make the output differ
    // from the loop over env below.
    std::vector<std::string> env = support::environment(dir.env());
    env.push_back("PROBE_VARIABLE=its value");
    support::Result f =
        run_i386run({"--argv0", "the probe", probe, "echo", "an argument"}, env, true);
    // _exit(argc); the debug console is the task's standard error.
    EXPECT_EQ(f.status, 3);
    EXPECT_EQ(f.err, "to the console\n");
    // The first line is the name from --argv0, which the program sees in place of its path.
    // Together with "echo" and "an argument" that makes an argc of 3, the status expected above.
    std::string expected = "the probe\necho\nan argument\n";
    for (const std::string& e : env) {
        expected += e + "\n";
    }
    // dbg_puts answers 0; write answers the bytes it wrote.
    EXPECT_EQ(f.out, expected + "0\n-1\n");
}

TEST(I386run, TheDataAreaIsTheLayersAndEndsAtItsBreak) {
    // Standard output holds what the probe wrote before its fault, so the earlier use of the data
    // area succeeded. The fault comes at 0x10002000, two pages of 0x1000 above 0x10000000.
    support::Result f = run_i386run_at_top({probe, "data-area"});
    EXPECT_EQ(f.out, "0\n1234\n");
    // The asm statement begins on the line before its label.
    EXPECT_EQ(f.err, "i386run: " + probe + ": write to unmapped address 0x10002000 at EIP " +
                         hex(symbol_address(probe, "probe_beyond_data")) +
                         in_probe("data_area", probe_line(".globl probe_beyond_data") - 1) + "\n");
    EXPECT_EQ(f.status, 139);
}

TEST(I386run, AFaultOutsideTheSourceOrInAProgramWithoutDebuggingInformationNamesItsAddressAlone) {
    support::TempDir dir;  // for the stripped copy
    std::string stripped = dir.path() + "/probe";
    // --strip-debug drops the line information but keeps the code where it was, so the address of
    // probe_write looked up in the original also holds for the copy.
    ASSERT_EQ(std::system(("objcopy --strip-debug " + probe + " " + stripped).c_str()), 0);
    const struct {
        std::string program;
        const char* mode;
        std::string message;
    } cases[] = {
        {stripped, "write",
         "write to unmapped address 0x7ffe0000 at EIP " +
             hex(symbol_address(probe, "probe_write"))},
        // The fetch at an address where the program has no code.
        {probe, "fetch", "instruction fetch from unmapped address 0x30000000 at EIP 0x30000000"},
    };
    for (const auto& c : cases) {
        support::Result f = run_i386run({c.program, "fault", c.mode});
        // The whole of standard error is compared, so a function or source line added after the
        // address would fail. The second case uses the probe with its debugging information
        // intact: there the address itself belongs to no source line.
        EXPECT_EQ(f.err, "i386run: " + c.program + ": " + c.message + "\n") << c.mode;
        EXPECT_EQ(f.status, 139);
    }
}

}  // namespace
}  // namespace emulator_test
