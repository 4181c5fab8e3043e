// The project's tools as a person types them: help, version, bad arguments, the number
// suffixes, standard input, progress and output that cannot be written, each with its
// exact output and status.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emulated.h"
#include "host_kernel/protocol.h"
#include "ramdisk.h"

namespace {

using support::Launch;
using support::Result;

// One run of a tool and what it must give back. The table comparisons are exact, so out and err
// are whole texts with their line ends, and an empty string means that nothing may be written
// there. args leaves out the program, which expect_lines takes once for a whole table.
struct Line {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    // The default lets a case end after err; a case names an input only when the tool is to read
    // something from standard input.
    std::string input = "";
};

// Runs program with args under the shell, so that a case can send standard output to
// /dev/full as a person would.
Result run_tool(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& input = "",
                const std::string& redirect = "") {
    Launch launch;
    // The shell takes the word after the script as $0, so "sh" fills that place and program
    // becomes $1. "$@" then passes each argument on as one word, even one that is empty or has
    // spaces. exec puts the program in the shell's place, so the status is the program's own.
    // redirect is pasted into the script and parsed by the shell, so it has to be shell syntax:
    // with ">/dev/full" the script is exec "$@" >/dev/full.
    launch.argv = {"/bin/sh", "-c", "exec \"$@\" " + redirect, "sh", program};
    // These follow program and so become $2 and onwards, which "$@" includes.
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = env;
    launch.input = input;
    return support::run(launch);
}

// Runs the lines in their order, each as a new process but with the same env. What one line leaves
// behind, such as bytes written to a disk, is there for the next, so the order of a table can
// matter.
void expect_lines(const std::string& program, const std::vector<Line>& lines,
                  const std::vector<std::string>& env) {
    for (const Line& line : lines) {
        // Puts the case's name into a failure message, as the checks below are the same source
        // lines for each case. They are EXPECT and not ASSERT, so one wrong case does not hide
        // those after it.
        SCOPED_TRACE(line.name);
        Result r = run_tool(program, line.args, env, line.input);
        EXPECT_EQ(r.status, line.status);
        EXPECT_EQ(r.out, line.out);
        EXPECT_EQ(r.err, line.err);
    }
}

// Gives each test a kernel directory of its own, with no kernel started in it. A test that needs a
// running one calls kernel.start() or lets a task start it.
class HostKernelCommandLine : public ::testing::Test {
  protected:
    // Takes the help text from the program itself and checks only its status and first line. Tests
    // then use it as the expected text of the other ways to ask for help, so a change in the
    // wording below that line needs no change here.
    std::string usage() {
        Result help = run_tool(HOST_KERNEL_PROGRAM, {"--help"}, kernel.env());
        EXPECT_EQ(help.status, 0);
        EXPECT_TRUE(help.out.starts_with("usage: host_kernel [--dir DIR] COMMAND\n")) << help.out;
        return help.out;
    }
    support::KernelDir kernel;
};

TEST_F(HostKernelCommandLine, AnswersHelpVersionAndEachMistakeInWords) {
    // Asked for before the table is built, because its first lines compare with it.
    const std::string use = usage();
    const std::string dir = kernel.paths().dir;
    // The std::string on the left makes + join texts; two plain character arrays could not be
    // added.
    const std::string version = std::string("host_kernel ") + ITRON_VERSION + "\n";
    // A mistake is one line, then where to read more, and status 2.
    const std::string try_help = "Try 'host_kernel --help' for more information.\n";
    // No kernel runs in this test, so each answer has to come without one. The long name has 44
    // bytes, one more than the 43 that the message allows. The last line is no mistake in the
    // typing: status is a proper command that finds no kernel, so it ends with 1 and without the
    // hint to read the help.
    expect_lines(
        HOST_KERNEL_PROGRAM,
        {
            {"--help", {"--help"}, 0, use, ""},
            {"-h", {"-h"}, 0, use, ""},
            {"start's --help", {"--dir", dir, "start", "--help"}, 0, use, ""},
            {"--version", {"--version"}, 0, version, ""},
            {"nothing", {}, 2, "", "host_kernel: no command given\n" + try_help},
            {"unknown command", {"frob"}, 2, "", "host_kernel: unknown command: frob\n" + try_help},
            {"unknown long option",
             {"--frob", "status"},
             2,
             "",
             "host_kernel: unknown option: --frob\n" + try_help},
            {"unknown short option", {"-x"}, 2, "", "host_kernel: unknown option: -x\n" + try_help},
            {"--dir without its value",
             {"--dir"},
             2,
             "",
             "host_kernel: --dir: needs a value\n" + try_help},
            {"--idle-exit not a number",
             {"--dir", dir, "start", "--idle-exit", "abc"},
             2,
             "",
             "host_kernel: --idle-exit: not a number of seconds: abc\n" + try_help},
            {"--idle-exit below 0",
             {"--dir", dir, "run", "--idle-exit=-1"},
             2,
             "",
             "host_kernel: --idle-exit: not a number of seconds: -1\n" + try_help},
            {"--idle-exit without its value",
             {"--dir", dir, "start", "--idle-exit"},
             2,
             "",
             "host_kernel: --idle-exit: needs a value\n" + try_help},
            {"start's unknown option",
             {"--dir", dir, "start", "--fast"},
             2,
             "",
             "host_kernel: unknown option: --fast\n" + try_help},
            {"an argument too many",
             {"--dir", dir, "stop", "now"},
             2,
             "",
             "host_kernel: stop: unexpected argument: now\n" + try_help},
            {"start's argument too many",
             {"--dir", dir, "start", "now"},
             2,
             "",
             "host_kernel: start: unexpected argument: now\n" + try_help},
            {"trace without a state",
             {"--dir", dir, "trace"},
             2,
             "",
             "host_kernel: trace: on or off is missing\n" + try_help},
            {"trace in another state",
             {"--dir", dir, "trace", "maybe"},
             2,
             "",
             "host_kernel: trace: not on or off: maybe\n" + try_help},
            {"wait without a name",
             {"--dir", dir, "wait", "--timeout", "1"},
             2,
             "",
             "host_kernel: wait: the name is missing\n" + try_help},
            {"wait for two names",
             {"--dir", dir, "wait", "a", "b"},
             2,
             "",
             "host_kernel: wait: unexpected argument: b\n" + try_help},
            {"wait for a name too long",
             {"--dir", dir, "wait", std::string(44, 'n')},
             2,
             "",
             "host_kernel: wait: not a name of 1 to 43 bytes: " + std::string(44, 'n') + "\n" +
                 try_help},
            {"--timeout not a number",
             {"--dir", dir, "wait", "driver.ramdisk", "--timeout", "soon"},
             2,
             "",
             "host_kernel: --timeout: not a number of seconds: soon\n" + try_help},
            {"status of none",
             {"--dir", dir, "status"},
             1,
             "",
             "host_kernel: not running (socket " + kernel.paths().socket + ")\n"},
        },
        kernel.env());
    // Several lines above say start or run with something wrong, or start with --help. Counting
    // once after the table shows that none of them got as far as leaving a kernel behind.
    EXPECT_EQ(kernel.kernel_processes(), 0) << "a mistake started a kernel";
}

TEST_F(HostKernelCommandLine, TraceOnSaysWhereTheTraceGoes) {
    kernel.start();
    const std::string dir = kernel.paths().dir;
    // Both lines speak to the one kernel started above: the trace is turned on first and then off
    // again.
    expect_lines(HOST_KERNEL_PROGRAM,
                 {
                     {"on",
                      {"--dir", dir, "trace", "on"},
                      0,
                      "trace on: written to " + kernel.paths().log + "\n",
                      ""},
                     {"off", {"--dir", dir, "trace", "off"}, 0, "trace off\n", ""},
                 },
                 kernel.env());
}

// wait ends 0 once the name is registered, whether it was before it began or only later
// (after a kernel was started, too), and 1 when its time runs out.
TEST_F(HostKernelCommandLine, WaitEndsWhenTheNameIsRegisteredOrItsTimeRunsOut) {
    const std::string dir = kernel.paths().dir;
    // Only describes the run; the program starts when a Process is made from the result in the
    // loop below.
    auto wait_for = [&](const std::string& name, const std::string& seconds) {
        return support::Launch{
            .argv = {HOST_KERNEL_PROGRAM, "--dir", dir, "wait", name, "--timeout", seconds},
            .env = kernel.env()};
    };
    // Stays empty until a case first needs a name registered. This test never calls
    // kernel.start(), so the first case can find no kernel, and the task made for the second
    // brings one up. It is declared outside the lambda so that the same task lives on through the
    // remaining cases.
    std::unique_ptr<support::TaskProcess> server;
    // Makes the task on first use, gets a port from it and registers that port under name. The
    // port is handled as text: the answer to one call is pasted into the next.
    auto registered = [&](const std::string& name) {
        if (!server) {
            server = std::make_unique<support::TaskProcess>(kernel);
        }
        std::string port = server->call("get_port 0 64");
        // ASSERT returns from this lambda only, not from the test; the case then goes on and its
        // own checks report too.
        ASSERT_EQ(server->call("regist " + name + " " + port), "0");
    };
    // The order of the cases counts. The first expects "(no kernel runs)" and must come before any
    // registration; the last runs with a kernel up, so its message lacks those words. The 60 s are
    // only an upper bound, since a wait that succeeds ends at the registration, while the cases
    // meant to run out use 0 s and 1 s to stay short.
    const struct {
        const char* why;
        std::string name;
        std::string seconds;
        bool before;  // registered before wait begins, else after it began
        // When this is false the name is never registered and before has no effect.
        bool registers;
        int status;
        std::string err;
    } cases[] = {
        {"no kernel, no time", "svc.none", "0", false, false, 1,
         "host_kernel: wait: svc.none is not registered after 0 s (no kernel runs)\n"},
        {"registered later, by a task that started the kernel", "svc.late", "60", false, true, 0,
         ""},
        {"registered already", "svc.early", "60", true, true, 0, ""},
        {"never registered", "svc.never", "1", false, false, 1,
         "host_kernel: wait: svc.never is not registered after 1 s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.registers && c.before) {
            registered(c.name);
        }
        // The program runs on in the background from here, so the test can register the name
        // meanwhile. For svc.late the task is made and the name registered after this line, and
        // the wait must then end with 0.
        support::Process waiting(wait_for(c.name, c.seconds));
        if (c.registers && !c.before) {
            registered(c.name);
        }
        // Collects the status first, so that the two outputs are compared after the program has
        // ended.
        EXPECT_EQ(waiting.wait(), c.status);
        EXPECT_EQ(waiting.err(), c.err);
        EXPECT_EQ(waiting.out(), "");
    }
}

TEST_F(HostKernelCommandLine, AnOutputThatCannotBeWrittenIsAFailure) {
    // Without a running kernel, status would fail for that reason and print another message,
    // though with the same status 1.
    kernel.start();
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--help"}, {"--version"}, {"--dir", kernel.paths().dir, "status"}}) {
        // The last word tells the three cases apart; the first word of the third is only --dir.
        SCOPED_TRACE(args.back());
        // On Linux each write to /dev/full fails with "No space left on device". Output this short
        // can sit in a buffer without an error until it is flushed, so a program has to check the
        // flush as well to report it.
        Result r = run_tool(HOST_KERNEL_PROGRAM, args, kernel.env(), "", ">/dev/full");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "host_kernel: cannot write to standard output: No space left on device\n");
    }
}

// A kernel that a task started ends by itself once it has had no task for 30 s; one
// started by hand runs until it is stopped.
TEST_F(HostKernelCommandLine, AKernelStartedOnDemandEndsByItselfAndOneStartedByHandDoesNot) {
    // Neither rdclient nor the later start is given --dir, so the directory and the kernel's
    // program reach them through these variables.
    const std::vector<std::string> env = {
        std::string(host_kernel::DIR_ENV) + "=" + kernel.paths().dir,
        std::string(host_kernel::PROGRAM_ENV) + "=" + HOST_KERNEL_PROGRAM, "PATH=/usr/bin:/bin"};
    Launch launch;
    // size needs a driver and none is there, so the command fails; its attempt to connect is what
    // starts the kernel.
    launch.argv = {RDCLIENT_PROGRAM, "size"};
    launch.env = env;
    launch.exact_env = true;
    Result r = support::run(launch);
    EXPECT_EQ(r.status, 1) << r.err;  // no driver
    // support::run has already returned, so the kernel counted here has outlived the task that
    // started it.
    EXPECT_EQ(kernel.kernel_processes(), 1);
    std::string log = support::read_file(kernel.paths().log);
    EXPECT_TRUE(log.starts_with("host kernel: pid ")) << log;
    // The limit is read from the kernel's log line, which spares the test a wait of 30 s.
    EXPECT_NE(log.find("socket " + kernel.paths().socket + ", ends after 30 s without a task\n"),
              std::string::npos)
        << log;

    // The kernel started on demand has to be gone before start is tried, or the second half would
    // meet that one instead of a kernel started by hand. Hence ASSERT: after a failure here the
    // rest would mean nothing.
    ASSERT_EQ(
        support::run({.argv = {HOST_KERNEL_PROGRAM, "--dir", kernel.paths().dir, "stop"}}).status,
        0);
    // Only argv changes; the environment set above is kept and names the same directory.
    launch.argv = {HOST_KERNEL_PROGRAM, "start", "--quiet"};
    ASSERT_EQ(support::run(launch).status, 0);
    log = support::read_file(kernel.paths().log);
    // Searched for anywhere in the log, so it does not matter what else the log holds.
    EXPECT_NE(log.find("socket " + kernel.paths().socket + ", runs until stopped\n"),
              std::string::npos)
        << log;
}

// What needs no driver needs no kernel: rdclient connects at its first kernel call, so its
// help, its version and its mistakes neither reach nor start one (a kernel started on
// demand would be left behind for 30 s).
TEST(RdclientWithoutAKernel, HelpVersionAndMistakesStartNone) {
    support::KernelDir kernel;
    Result help = run_tool(RDCLIENT_PROGRAM, {"--help"}, kernel.env());
    // Fatal, because this text is the expected output of three lines in the table below.
    ASSERT_TRUE(help.out.starts_with("usage: rdclient [OPTION...] COMMAND [ARGUMENT...]\n"))
        << help.out;
    // Whole, to its last line's end, though longer than the buffer of a line.
    EXPECT_TRUE(
        help.out.ends_with("redrawn in place, elsewhere none unless --progress is given.\n"))
        << help.out;
    const std::string try_help = "Try 'rdclient --help' for more information.\n";
    // Long enough to show that the message repeats the word whole instead of cutting it.
    const std::string long_word(600, 'x');
    // In "-h dump" the help wins and dump is not carried out. The load of a missing file is here
    // because it must fail at opening the file, before a kernel is needed, and it ends with 1
    // since the command itself was typed correctly.
    expect_lines(
        RDCLIENT_PROGRAM,
        {
            {"--help", {"--help"}, 0, help.out, ""},
            {"-h", {"-h", "dump"}, 0, help.out, ""},
            {"help", {"help"}, 0, help.out, ""},
            {"--version", {"--version"}, 0, std::string("rdclient ") + ITRON_VERSION + "\n", ""},
            {"unknown option",
             {"--frob", "size"},
             2,
             "",
             "rdclient: unknown option: --frob\n" + try_help},
            {"not a number",
             {"read", "x", "1"},
             2,
             "",
             "rdclient: not a number: x (decimal, or hexadecimal after 0x, with K, M or G for "
             "powers of 1024)\n" +
                 try_help},
            {"a word that is no number, longer than a line's buffer",
             {"read", long_word, "1"},
             2,
             "",
             "rdclient: not a number: " + long_word +
                 " (decimal, or hexadecimal after 0x, with K, M or G for powers of 1024)\n" +
                 try_help},
            {"a file that is not there",
             {"load", "/nonexistent/x"},
             1,
             "",
             "rdclient: cannot open /nonexistent/x: No such file or directory\n"},
        },
        kernel.env());
    EXPECT_EQ(kernel.kernel_processes(), 0) << "rdclient started a kernel";
    // A second sign beside the process count: a socket in the directory would show that a kernel
    // had been there.
    EXPECT_FALSE(std::filesystem::exists(kernel.paths().socket)) << "a kernel listened";
}

// rdclient on a driver of 5 MiB, so that a dump passes one progress step of 4 MiB.
class RdclientCommandLine : public ::testing::Test {
  protected:
    // The kernel comes first because the driver is a task on it. A failed ASSERT in SetUp makes
    // gtest skip the test's body, so no test runs with an empty use.
    void SetUp() override {
        kernel.start();
        driver = std::make_unique<e2e::Driver>(kernel, std::vector<std::string>{"5120"});
        Result help = e2e::rdclient(kernel, {"--help"});
        ASSERT_EQ(help.status, 0);
        use = help.out;
        ASSERT_TRUE(use.starts_with("usage: rdclient [OPTION...] COMMAND [ARGUMENT...]\n")) << use;
    }
    // In bytes, 5242880. It has to agree with the driver's argument above, which counts KiB: 5120
    // * 1024 = 5242880. The texts below that name 5242880 rest on the same size.
    static constexpr int DISK = 5 << 20;
    support::KernelDir kernel;
    // Declared after kernel, so it is destroyed before it: members go in the reverse order of
    // their declaration.
    std::unique_ptr<e2e::Driver> driver;
    support::TempDir files;
    std::string use;
};

TEST_F(RdclientCommandLine, AnswersHelpVersionAndEachMistakeInWords) {
    const std::string not_a_number =
        " (decimal, or hexadecimal after 0x, with K, M or G for powers of 1024)\n";
    // A mistake is one line, then where to read more, and status 2; other failures 1.
    const std::string try_help = "Try 'rdclient --help' for more information.\n";
    // Both numbers that are too large come to 2147483648, one above the limit: 2 * 1024^3 for 2G
    // and 2097152 * 1024 for 2097152KiB. The limit itself, 2147483647, is accepted as a number, so
    // that read fails only at the end of the disk and ends with 1. A directory can be opened but
    // not read, hence the message about 0 bytes instead of one about opening.
    expect_lines(
        RDCLIENT_PROGRAM,
        {
            {"--help", {"--help"}, 0, use, ""},
            {"-h", {"-h"}, 0, use, ""},
            {"help", {"help"}, 0, use, ""},
            {"--version", {"--version"}, 0, std::string("rdclient ") + ITRON_VERSION + "\n", ""},
            {"nothing", {}, 2, "", "rdclient: no command given\n" + try_help},
            {"unknown command", {"frob"}, 2, "", "rdclient: unknown command: frob\n" + try_help},
            {"unknown option",
             {"--frob", "size"},
             2,
             "",
             "rdclient: unknown option: --frob\n" + try_help},
            {"arguments",
             {"size", "1"},
             2,
             "",
             "rdclient: wrong number of arguments for size\n" + try_help},
            {"not a number",
             {"read", "0", "1kb"},
             2,
             "",
             "rdclient: not a number: 1kb" + not_a_number + try_help},
            {"too large",
             {"read", "2G", "1"},
             2,
             "",
             "rdclient: number too large: 2G (at most 2147483647)\n" + try_help},
            {"too large with KiB",
             {"read", "0", "2097152KiB"},
             2,
             "",
             "rdclient: number too large: 2097152KiB (at most 2147483647)\n" + try_help},
            {"a file that is not there",
             {"write", "0", "/nonexistent/x"},
             1,
             "",
             "rdclient: cannot open /nonexistent/x: No such file or directory\n"},
            {"a directory as input",
             {"load", "/"},
             1,
             "",
             "rdclient: cannot read the input after 0 bytes: Is a directory\n"},
            {"at the largest offset",
             {"read", "2147483647", "1"},
             1,
             "",
             "rdclient: read cut at the end of the disk (offset 5242880): 0 of 1 bytes "
             "read\n"},
        },
        kernel.env());
}

TEST_F(RdclientCommandLine, TakesSuffixesAndStandardInputAndShowsProgressUnlessQuiet) {
    // The image and the part are made with different second arguments, so that the reads below can
    // tell one from the other.
    const std::string image = e2e::pattern(3000, 5);
    const std::string part = e2e::pattern(100, 6);
    // The disk as the dumps must show it: the image at offset 0 and zero bytes up to the full
    // size, as nothing else is written there.
    std::string disk = image + std::string(DISK - image.size(), '\0');
    // Takes out as many bytes as it puts in, so the length stays DISK.
    disk.replace(1 << 20, part.size(), part);
    // One line only: the first step of 4 MiB is at 4194304, and the next, at 8388608, would lie
    // past the end of the disk.
    const std::string progress = "rdclient: 4194304 of 5242880 bytes\n";
    // The two writes must come first, as the reads and the later dumps look at what they left. 1M,
    // 1024K, 1m and 1024k all name offset 1048576, and 0x64 is 100, the length of part. The empty
    // err of the load and the write also shows that they print no progress unasked.
    expect_lines(RDCLIENT_PROGRAM,
                 {
                     {"load -", {"load", "-"}, 0, "", "", image},
                     {"write with M", {"write", "1M", "-"}, 0, "", "", part},
                     {"read with K and KiB", {"read", "1024K", "0x64"}, 0, part, ""},
                     {"read with m", {"read", "1m", "0x64"}, 0, part, ""},
                     {"read with k", {"read", "1024k", "100"}, 0, part, ""},
                     {"read of the image", {"read", "0", "3000"}, 0, image, ""},
                     {"size", {"size"}, 0, "5242880\n", ""},
                     {"size with --quiet", {"--quiet", "size"}, 0, "5242880\n", ""},
                 },
                 kernel.env());
    struct Dump {
        std::vector<std::string> args;
        std::string err;
    };
    // Standard error is no terminal here: progress only when asked for.
    std::vector<Dump> dumps = {{{"--progress", "dump"}, progress},
                               {{"dump"}, ""},
                               {{"dump", "-q"}, ""},
                               {{"--quiet", "dump"}, ""}};
    // Emulated, 5 MiB take seconds: one dump shows that the i386 build's progress is the
    // same, and the time is bounded for a busy machine.
    int timeout_ms = support::TIMEOUT_MS;
    if (e2e::emulated("tools/rdclient/rdclient")) {
        // Keeps the first entry, the one with --progress, so that entry has to stay in front.
        dumps.resize(1);
        timeout_ms = 90000;
    }
    for (const Dump& d : dumps) {
        SCOPED_TRACE(d.args[0]);
        Launch launch;
        launch.argv = {RDCLIENT_PROGRAM};
        launch.argv.insert(launch.argv.end(), d.args.begin(), d.args.end());
        launch.env = kernel.env();
        // Started directly and not through run_tool, which has no way to pass a time limit.
        Result r = support::run(launch, timeout_ms);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, d.err);
        // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print two texts of 5 MiB
        // when they differ.
        EXPECT_TRUE(r.out == disk) << "the dump differs from the disk";
    }
}

// The total of a load or write is the size of a regular file, where the platform can tell
// it (Linux can; the target's libraries cannot).
TEST_F(RdclientCommandLine, ProgressOfARegularFileShowsItsSizeAsTheTotal) {
    const std::string image = e2e::pattern(DISK, 7);
    // A real file named on the command line; the loads from "-" above have no such file whose size
    // could be asked for.
    const std::string file = files.write_file("disk.img", image);
    bool emulated = e2e::emulated("tools/rdclient/rdclient");
    Launch launch;
    launch.argv = {RDCLIENT_PROGRAM, "--progress", "load", file};
    launch.env = kernel.env();
    Result r = support::run(launch, emulated ? 90000 : support::TIMEOUT_MS);
    EXPECT_EQ(r.status, 0);
    // The emulated build is expected to leave out "of 5242880", as it cannot tell the total, but
    // it reports the same step of 4194304 bytes.
    EXPECT_EQ(r.err,
              emulated ? "rdclient: 4194304 bytes\n" : "rdclient: 4194304 of 5242880 bytes\n");
    // The progress text alone would not show that the data arrived, so the start of the disk is
    // read back and compared with the file's.
    Result back = e2e::rdclient(kernel, {"read", "0", "4096"});
    EXPECT_EQ(back.out, image.substr(0, 4096));
}

TEST_F(RdclientCommandLine, AnOutputThatCannotBeWrittenIsAFailure) {
    // The outputs range from a single line to the whole disk of 5 MiB, so a failure has to be
    // noticed both for a few bytes and in the middle of a long copy. In each case the message must
    // appear exactly once.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"size"}, {"help"}, {"--version"}, {"read", "0", "10"}, {"dump"}}) {
        SCOPED_TRACE(args[0]);
        Result r = run_tool(RDCLIENT_PROGRAM, args, kernel.env(), "", ">/dev/full");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "rdclient: cannot write to standard output: No space left on device\n");
    }
}

}  // namespace
