// i386run --gdb: Debian's gdb debugs an emulated program as it debugs a native one
// (breakpoints by name, backtrace and locals with their source lines, a step over a gate
// call, a fault as its signal, the program's end), and the stub answers a packet that
// names memory outside the program, or one that does not parse, with an error alone.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "fixture_files.h"
#include "gdb/gdb_packet.h"
#include "support/kernel_dir.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace emulator_test {
namespace {

using ::testing::HasSubstr;

const std::string i386run = I386RUN_PROGRAM;
const std::string debuggee = fixture("debuggee");
const std::string source = std::string(FIXTURE_SOURCE_DIR) + "/debuggee.cpp";

// The number of the source line that holds text.
int line_of(const std::string& text) {
    // Counts from 1, as gdb does, and returns the first line that holds the text, so a caller must
    // pass text that does not occur earlier in the source.
    std::ifstream in(source);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.find(text) != std::string::npos) {
            return n;
        }
    }
    ADD_FAILURE() << "no line with " << text << " in " << source;
    return 0;
}

std::string at_line(const std::string& text) {
    return source + ":" + std::to_string(line_of(text));
}

// The debuggee under i386run --gdb, waiting on a socket of its own.
class Debugged {
  public:
    explicit Debugged(const std::vector<std::string>& args = {})
        : socket_(dir_.base() + "/gdb.sock"),
          program_({.argv = argv(args), .program = i386run, .env = dir_.env()}) {
        // The loader prints this line once it listens. A client that connected before it would
        // find no socket, so the constructor returns only after it.
        program_.wait_for_err("waiting for gdb on " + socket_ + "\n");
    }
    const std::string& socket() const { return socket_; }
    support::Process& program() { return program_; }

  private:
    std::vector<std::string> argv(const std::vector<std::string>& args) const {
        // The first entry is the name the loader sees as its own. Whatever follows the debuggee's
        // path is meant for the debuggee, as "fault" is in a later test.
        std::vector<std::string> v = {"i386run", "--gdb", socket_, debuggee};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
    // The order of these members matters: the socket's path is built from the directory, and the
    // program's arguments and environment from both, while members are initialised in the order
    // they are declared.
    support::KernelDir dir_;
    std::string socket_;
    support::Process program_;
};

// Runs gdb to its end without a terminal: -batch leaves after the last command and -nx keeps the
// user's own init files from changing the output. Connecting is the first command, since the
// others need a target, and the debuggee is named so that gdb has its symbols and source lines.
support::Result gdb(const std::string& socket, const std::vector<std::string>& commands) {
    std::vector<std::string> argv = {"gdb", "-batch", "-nx", "-ex", "target remote " + socket};
    for (const std::string& c : commands) {
        argv.insert(argv.end(), {"-ex", c});
    }
    argv.push_back(debuggee);
    return support::run({.argv = argv, .program = GDB_PROGRAM});
}

TEST(I386runUnderGdb, BreaksBacktracesPrintsStepsOverAGateCallAndSeesTheExit) {
    Debugged d;
    // The direct far call is 7 bytes long, an opcode, a 4-byte offset and a 2-byte selector, and
    // the one through a pointer is 2. One stepi must land just behind each, so the gate's work
    // counts as part of that one instruction. gdb numbers printed values in order: $1 is total, $2
    // and $3 belong to the first step, $4 and $5 to the second.
    support::Result g =
        gdb(d.socket(),
            {"break report", "continue", "backtrace", "print total", "break *debuggee_gate_call",
             "continue", "stepi", "print $pc == (char*)debuggee_gate_call + 7", "print $eax",
             "break *debuggee_pointer_gate_call", "continue", "stepi",
             "print $pc == (char*)debuggee_pointer_gate_call + 2", "print $eax", "continue"});
    // Stopped where gdb set the breakpoint, in report (the line after its prologue, which
    // depends on how the fixture was compiled), called from start.
    std::smatch set;
    // An assertion rather than an expectation, because set[1] is empty without a match and stoi
    // would throw.
    ASSERT_TRUE(std::regex_search(
        g.out, set, std::regex("Breakpoint 1 at 0x[0-9a-f]+: file .*, line ([0-9]+)\\.")))
        << g.out;
    int line = std::stoi(set[1]);
    // The exact line is left open, but it must lie from the head of report up to, and not
    // including, the line marked report_line.
    EXPECT_GE(line, line_of("void report(int total)"));
    EXPECT_LT(line, line_of("report_line"));
    std::string place = source + ":" + std::to_string(line);
    EXPECT_THAT(g.out,
                HasSubstr("Breakpoint 1, (anonymous namespace)::report (total=3) at " + place));
    EXPECT_THAT(g.out, HasSubstr("#0  (anonymous namespace)::report (total=3) at " + place));
    // The caller's frame shows an address because its return address lies inside a line's code,
    // not at its start. That address varies with the build, hence a pattern.
    EXPECT_THAT(g.out, ::testing::ContainsRegex("#1  0x[0-9a-f]+ in start \\(argc=1, .*\\) at " +
                                                at_line("    report(total);")));
    EXPECT_THAT(g.out, HasSubstr("$1 = 3\n"));
    // Each step over a far call made the call: behind it, with write's result.
    EXPECT_THAT(g.out, HasSubstr("Breakpoint 2, "));
    EXPECT_THAT(g.out, HasSubstr("$2 = true\n$3 = 2\n"));
    EXPECT_THAT(g.out, HasSubstr("Breakpoint 3, "));
    EXPECT_THAT(g.out, HasSubstr("$4 = true\n$5 = 2\n"));
    // gdb prints the exit code in octal, which for 3 looks the same as decimal.
    EXPECT_THAT(g.out, HasSubstr("[Inferior 1 (Remote target) exited with code 03]"));
    EXPECT_EQ(d.program().wait(), 3) << g.out << g.err;
    EXPECT_EQ(g.status, 0) << g.err;
}

TEST(I386runUnderGdb, AStepIntoCodeThatRanBeforeStopsInsideIt) {
    // sum_to ran once in a continue; a step from the second call's line enters it.
    Debugged d;
    support::Result g = gdb(
        d.socket(), {"break " + at_line("second_sum_line"), "continue", "step", "finish", "kill"});
    // At its first line or the one after its prologue, as the fixture was compiled.
    std::smatch entered;
    ASSERT_TRUE(std::regex_search(
        g.out, entered,
        std::regex("\\(anonymous namespace\\)::sum_to \\(n=2\\) at .*debuggee\\.cpp:([0-9]+)\n")))
        << g.out;
    int line = std::stoi(entered[1]);
    EXPECT_GE(line, line_of("int sum_to(int n)"));
    EXPECT_LE(line, line_of("int total = 0;"));
    EXPECT_THAT(g.out, HasSubstr("Value returned is $1 = 3\n"));
}

TEST(I386runUnderGdb, AFaultStopsAsItsSignalAtTheFaultingLineAndEndsTheProgramWhenPassedOn) {
    Debugged d({"fault"});
    // The first continue runs into the fault. The second hands the signal to the program, which
    // ends it.
    support::Result g = gdb(d.socket(), {"continue", "print/x $pc", "continue"});
    EXPECT_THAT(g.out, HasSubstr("Program received signal SIGSEGV, Segmentation fault."));
    EXPECT_THAT(g.out, HasSubstr("(anonymous namespace)::crash () at " + at_line("crash_line")));
    EXPECT_THAT(g.out, HasSubstr("Program terminated with signal SIGSEGV, Segmentation fault."));
    // 139 is 128 + 11, the way a shell reports death by SIGSEGV.
    EXPECT_EQ(d.program().wait(), 139) << g.out << g.err;
    // The loader's line names the same instruction as gdb's program counter, and its place.
    std::string err = d.program().err();
    const std::string fault = "write to unmapped address 0x7ffe0000 at EIP 0x";
    std::size_t at = err.find(fault);
    ASSERT_NE(at, std::string::npos) << err;
    // The loader pads EIP to eight digits but gdb's print/x does not, so the leading zeros go
    // before the two are compared: 08048100 becomes 8048100.
    std::string eip = err.substr(at + fault.size(), 8);
    EXPECT_THAT(g.out, HasSubstr("$1 = 0x" + eip.substr(eip.find_first_not_of('0')) + "\n"));
    EXPECT_THAT(err, ::testing::EndsWith(" in crash (" + at_line("crash_line") + ")\n"));
}

TEST(I386runUnderGdb, DetachedTheProgramRunsOnToItsEnd) {
    // The stub's OK and gdb's acknowledgement of it, every time: not a pipe broken after.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        Debugged d;
        support::Result g = gdb(d.socket(), {"break report", "continue", "detach"});
        EXPECT_THAT(g.out, HasSubstr("Breakpoint 1, "));
        EXPECT_THAT(g.out, HasSubstr("[Inferior 1 (Remote target) detached]"));
        EXPECT_EQ(g.err.find("Remote communication error"), std::string::npos) << g.err;
        EXPECT_EQ(g.status, 0) << g.err;
        EXPECT_EQ(d.program().wait(), 3) << g.out << g.err;
    }
}

TEST(I386runUnderGdb, CtrlCInGdbStopsAProgramThatLoopsAndKillEndsIt) {
    // Set up by hand, since Debugged runs the debuggee and this test needs the probe's endless
    // loop.
    support::KernelDir dir;
    std::string socket = dir.base() + "/gdb.sock";
    std::string probe = fixture("probe");
    support::Process program({.argv = {"i386run", "--gdb", socket, probe, "fault", "endless"},
                              .program = i386run,
                              .env = dir.env()});
    program.wait_for_err("waiting for gdb on " + socket + "\n");
    // gdb runs beside the test here, because it must get a signal while its continue is still
    // waiting.
    support::Process debugger(
        {.argv = {"gdb", "-batch", "-nx", "-ex", "target remote " + socket, "-ex", "continue",
                  "-ex", "print $pc", "-ex", "kill", probe},
         .program = GDB_PROGRAM});
    // Once this line is out, gdb has connected and its continue has taken effect, so the interrupt
    // meets a running program.
    program.wait_for_err("looping\n");
    // As Ctrl-C at gdb's terminal does: gdb sends the interrupt byte.
    EXPECT_EQ(debugger.end_with(SIGINT), 0) << debugger.err();
    EXPECT_THAT(debugger.out(), HasSubstr("Program received signal SIGINT, Interrupt."));
    EXPECT_THAT(debugger.out(), HasSubstr("[Inferior 1 (Remote target) killed]"));
    EXPECT_EQ(program.wait(), 128 + SIGKILL);
}

// A client of the tests' own, one packet at a time.
class RawClient {
  public:
    explicit RawClient(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un name = {};
        name.sun_family = AF_UNIX;
        // copy writes no terminating zero. The structure was zeroed and the last byte is left out
        // of the copy, so the name ends in one even when the path is cut.
        path.copy(name.sun_path, sizeof name.sun_path - 1);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
    }
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in name = {};
        name.sin_family = AF_INET;
        // Port and address go into the structure in network byte order, hence htons and htonl.
        name.sin_port = htons(static_cast<std::uint16_t>(port));
        name.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
    }
    ~RawClient() { close(fd_); }

    void send_bytes(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error that fails this check.
        // Without it SIGPIPE would end the whole test program.
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // What comes: up to a whole packet (or a lone acknowledgement), then whatever else
    // follows within a moment.
    std::string receive() {
        std::string got;
        int wait = support::TIMEOUT_MS;
        for (;;) {
            std::size_t end = got.find('#', got.find('$'));
            // A packet is whole when two checksum digits follow its '#': in "+$OK#9a" the '#' is
            // at 4 and the size is 7. A lone "+" is not whole, since a reply is still due, but a
            // lone "-" is, as nothing follows it.
            bool whole = got == "-" || (end != std::string::npos && got.size() >= end + 3);
            // After a whole packet the wait drops to 50 ms, just to catch surplus bytes. They are
            // returned as well, so a second reply makes the caller's comparison fail.
            wait = whole ? 50 : support::TIMEOUT_MS;
            pollfd p = {fd_, POLLIN, 0};
            // On a timeout, and below on a closed connection, whatever has come so far is
            // returned, so the failed comparison shows it.
            if (poll(&p, 1, wait) <= 0) {
                return got;
            }
            char bytes[4096];
            ssize_t n = read(fd_, bytes, sizeof bytes);
            if (n <= 0) {
                return got;
            }
            got.append(bytes, static_cast<std::size_t>(n));
        }
    }
    // The acknowledgement and the reply, and nothing else.
    std::string exchange(const std::string& payload) {
        send_bytes(emulator::gdb::frame(payload));
        return receive();
    }

  private:
    int fd_ = -1;
};

// The exact bytes expected for one request: its acknowledgement, then the framed answer. An empty
// answer is still a whole packet and means that the request is not supported.
std::string reply(const std::string& payload) { return "+" + emulator::gdb::frame(payload); }

TEST(I386runGdbStub, AnswersMemoryOutsideTheProgramAndMalformedPacketsWithAnErrorAlone) {
    Debugged d;
    RawClient c(d.socket());
    std::uint32_t code = symbol_address(debuggee, "debuggee_gate_call");
    char code_address[16];
    std::snprintf(code_address, sizeof code_address, "%x", code);
    std::string code_byte = c.exchange("m" + std::string(code_address) + ",1");
    ASSERT_EQ(code_byte.size(), reply("9a").size()) << code_byte;
    EXPECT_EQ(code_byte, reply("9a"));  // lcall ptr16:32
    const struct {
        const char* what;
        std::string payload;
        std::string answer;
    } cases[] = {
        {"the loader's own memory", "m80000000,4", "E0e"},
        {"the emulator's page", "mfffff000,4", "E0e"},
        {"below the stack", "m77ef000,4", "E0e"},
        {"address 0", "m0,4", "E0e"},
        {"a range that wraps", "mfffffffe,4", "E0e"},
        {"a write to the loader", "M80000000,1:00", "E0e"},
        {"a write to the program's code", "M" + std::string(code_address) + ",1:cc", "E0e"},
        {"a breakpoint outside the code", "Z0,80000000,1", "E0e"},
        {"a length without an address", "m,4", "E01"},
        {"no length", "m8048000", "E01"},
        {"not hex", "mzz,4", "E01"},
        {"a number too long", "m123456789,4", "E01"},
        {"bytes that do not match the length", "M8048000,2:00", "E01"},
        {"an odd count of digits", "P0=123", "E01"},
        {"a register that is not there", "p99", "E01"},
        {"a signal out of range", "C100", "E01"},
        {"a step with junk", "sxyz", "E01"},
        {"an unknown request", "qNoSuchThing", ""},
        {"a number of 4,500 digits", "m" + std::string(4500, '0') + ",4", "E01"},
        {"a packet longer than the stub takes",
         "m" + std::string(emulator::gdb::MAX_PAYLOAD, '0') + ",4", "E01"},
        {"a packet of 100,000 bytes", "m" + std::string(100000, '0') + ",4", "E01"},
        {"watchpoints", "Z2,8048000,4", ""},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.exchange(k.payload), reply(k.answer)) << k.what;
    }
    // A packet whose checksum is wrong, and bytes outside any packet: a nack, no reply.
    c.send_bytes("$g#00");
    EXPECT_EQ(c.receive(), "-");
    // The program is as it was: its code byte, then its run to its status.
    EXPECT_EQ(c.exchange("m" + std::string(code_address) + ",1"), reply("9a"));
    EXPECT_EQ(c.exchange("c"), reply("W03"));
    EXPECT_EQ(d.program().wait(), 3);
}

// A port of the loopback address that was free a moment ago.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in name = {};
    name.sin_family = AF_INET;
    name.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof name;
    // The port is still 0 from the zeroed structure, which lets the system choose a free one.
    // getsockname then tells which, and closing the socket gives it up for the loader to bind.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&name), sizeof name), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&name), &size), 0);
    close(fd);
    return ntohs(name.sin_port);
}

TEST(I386runGdbStub, ListensOnALocalhostPort) {
    support::KernelDir dir;
    int port = free_port();
    std::string where = "localhost:" + std::to_string(port);
    support::Process program(
        {.argv = {"i386run", "--gdb", where, debuggee}, .program = i386run, .env = dir.env()});
    program.wait_for_err("waiting for gdb on " + where + "\n");
    RawClient client(port);
    // The program has not run yet: it waits for the client, and its first stop is reported as
    // signal 5, SIGTRAP.
    EXPECT_EQ(client.exchange("?"), reply("T05"));
    EXPECT_EQ(client.exchange("c"), reply("W03"));
    EXPECT_EQ(program.wait(), 3);
}

TEST(I386runGdbStub, WhereItCannotListenTheLoaderEndsWithTheReasonAndLeavesFilesAlone) {
    support::KernelDir dir;
    std::string file = dir.base() + "/a_file";
    std::ofstream(file) << "kept\n";
    Debugged first;
    const struct {
        std::string where;
        std::string reason;
    } cases[] = {
        {dir.base() + "/missing/gdb.sock",
         "cannot listen on " + dir.base() + "/missing/gdb.sock: No such file or directory"},
        {file, "cannot listen on " + file + ": it exists and is no socket"},
        {first.socket(), "cannot listen on " + first.socket() + ": a program listens there"},
    };
    for (const auto& c : cases) {
        support::Result r = support::run({.argv = {"i386run", "--gdb", c.where, debuggee},
                                          .program = i386run,
                                          .env = dir.env()});
        EXPECT_EQ(r.status, 71) << c.where;
        EXPECT_EQ(r.err, "i386run: " + debuggee + ": " + c.reason + "\n");
    }
    EXPECT_EQ(support::read_file(file), "kept\n");
    // The first still waits for its debugger, which gets it whole.
    RawClient c(first.socket());
    EXPECT_EQ(c.exchange("?"), reply("T05"));
    EXPECT_EQ(c.exchange("c"), reply("W03"));
    EXPECT_EQ(first.program().wait(), 3);
}

// Whoever connects controls the program: with a umask that would let anyone in, the
// socket is still the owner's alone.
TEST(I386runGdbStub, TheSocketIsTheOwnersAloneWhateverTheUmask) {
    mode_t before = umask(0);
    Debugged d;
    umask(before);
    struct stat st = {};
    ASSERT_EQ(lstat(d.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    RawClient c(d.socket());
    EXPECT_EQ(c.exchange("c"), reply("W03"));
    EXPECT_EQ(d.program().wait(), 3);
}

// EIP as the 'p' packet gives it: little-endian hex.
std::string register_hex(std::uint32_t value) {
    // Eight digits and the terminating zero. The lowest byte comes first: 0x08048100 gives
    // "00810408".
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", value & 0xFF, (value >> 8) & 0xFF,
                  (value >> 16) & 0xFF, value >> 24);
    return text;
}

TEST(I386runGdbStub, StopsAtEachKindOfFaultWithItsSignalAtTheFaultingInstruction) {
    const std::string probe = fixture("probe");
    const struct {
        const char* mode;
        const char* label;
        const char* stop;  // T and gdb's number of the signal
    } cases[] = {
        {"write", "probe_write", "T0b"},              // SIGSEGV
        {"selector", "probe_selector", "T0b"},        // SIGSEGV
        {"instruction", "probe_instruction", "T04"},  // SIGILL
        {"divide", "probe_divide", "T08"},            // SIGFPE
        {"int3", "probe_int3", "T05"},                // SIGTRAP
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Each mode gets its own directory, socket and process, as the run before it ended with a
        // kill.
        support::KernelDir dir;
        std::string socket = dir.base() + "/gdb.sock";
        support::Process program({.argv = {"i386run", "--gdb", socket, probe, "fault", c.mode},
                                  .program = i386run,
                                  .env = dir.env()});
        program.wait_for_err("waiting for gdb on " + socket + "\n");
        RawClient client(socket);
        EXPECT_EQ(client.exchange("c"), reply(c.stop));
        // Register 8 is EIP, which must equal the address nm gives for the label of the faulting
        // instruction.
        EXPECT_EQ(client.exchange("p8"), reply(register_hex(symbol_address(probe, c.label))));
        // Sent without waiting for an answer, because a kill request has none to rely on. The exit
        // status, 128 + 9, shows that it was carried out.
        client.send_bytes(emulator::gdb::frame("k"));
        EXPECT_EQ(program.wait(), 128 + SIGKILL);
    }
}

}  // namespace
}  // namespace emulator_test
