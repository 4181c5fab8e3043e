// rdclient in a real terminal: the data typed at it, and its progress on standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulated.h"
#include "ramdisk.h"
#include "terminal.h"

namespace {

using e2e::Terminal;

// Each test starts the kernel itself, after its skip check and before the driver. The driver and
// the terminal are locals of the test body, so they go before the kernel and the directory held
// here.
class RdclientInATerminal : public ::testing::Test {
  protected:
    // rdclient with args in a terminal, on this test's kernel.
    std::vector<std::string> command(const std::vector<std::string>& args) const {
        // The variables travel as words of the command, as in env NAME=value program args, so the
        // program gets them whatever environment the terminal gives it.
        std::vector<std::string> words = {"/usr/bin/env"};
        for (const std::string& variable : kernel.env()) {
            words.push_back(variable);
        }
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }
    support::KernelDir kernel;
    support::TempDir dir;
};

TEST_F(RdclientInATerminal, WriteTakesTypedLinesWithEchoUntilCtrlD) {
    if (e2e::emulated("tools/rdclient/rdclient")) {
        GTEST_SKIP() << "i386run gives every program a terminal's keys, not its lines";
    }
    kernel.start();
    e2e::Driver driver(kernel, {});
    Terminal terminal(dir, 80, 10, command({RDCLIENT_PROGRAM, "write", "0"}));
    terminal.type("hello");
    terminal.press("Enter");
    terminal.wait_for_screen({"hello"});
    // The terminal's own editing: the erased key never reaches the disk.
    terminal.type("worx");
    terminal.press("BSpace");
    terminal.type("ld");
    terminal.wait_for_screen({"hello", "world"});
    terminal.press("Enter");
    // Ctrl-D ends the input only on an empty line, so Enter has to come first.
    terminal.press("C-d");
    terminal.wait_for_screen({"hello", "world", "[status 0]"});
    // The two lines are 6 bytes each, 12 together; the 13th byte read is still zero, so nothing
    // was written right after them.
    support::Result r = e2e::rdclient(kernel, {"read", "0", "13"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("hello\nworld\n\0", 13));
}

TEST_F(RdclientInATerminal, ProgressIsOneLineRedrawnInPlaceOrALinePerStepWhenAskedFor) {
    if (e2e::emulated("tools/rdclient/rdclient")) {
        GTEST_SKIP() << "three dumps of 5 MiB through the emulator take too long on a busy "
                        "machine; the emulated rdclient's progress is checked in "
                        "RdclientCommandLine";
    }
    kernel.start();
    // 5120 KiB are the 5242880 bytes of the expected screens.
    e2e::Driver driver(kernel, {"5120"});
    struct Case {
        const char* option;
        std::vector<std::string> screen;
    };
    // The redrawn line ends with the mean rate since the start.
    const std::string rate = R"(, [0-9]+(\.[0-9])? [KM]iB/s)";
    const Case cases[] = {
        {"", {R"(rdclient: 5242880 of 5242880 bytes \(100%\))" + rate, R"(\[status 0\])"}},
        {"--progress", {"rdclient: 4194304 of 5242880 bytes", R"(\[status 0\])"}},
        {"--quiet", {R"(\[status 0\])"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.option);
        support::TempDir own;
        // The shell sees the program as $0 and the option as $1, left unquoted so that an empty
        // option disappears instead of becoming an empty argument. The dump goes to /dev/null to
        // keep its bytes off the screen.
        Terminal terminal(own, 80, 10,
                          command({"/bin/sh", "-c", "exec \"$0\" $1 dump >/dev/null",
                                   RDCLIENT_PROGRAM, k.option}));
        terminal.wait_for_screen_matching(k.screen);
    }
}

}  // namespace
