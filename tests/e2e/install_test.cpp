// The installed tree on its own: cmake --install of this build into a fresh prefix, then
// the demonstration's write and read back with the installed programs, whose kernel is
// the one installed beside them; and an installed i386 program in the installed emulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "ramdisk.h"
#include "support/i386_files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using support::Launch;
using support::Process;
using support::Result;

class Installed : public ::testing::Test {
  protected:
    void SetUp() override {
        Launch install;
        install.argv = {CMAKE_COMMAND, "--install", HOST_BUILD_DIR, "--prefix", prefix()};
        Result installed = support::run(install, 60000);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    }
    void TearDown() override { run_installed({"bin/host_kernel", "stop"}); }

    std::string prefix() const { return dir.path() + "/prefix"; }
    // Only what a person's shell would give: no path into the build tree.
    std::vector<std::string> env() const {
        return {"ITRON_KERNEL_DIR=" + dir.path() + "/kernel", "PATH=/usr/bin:/bin"};
    }
    Launch installed(const std::vector<std::string>& args, const std::string& input = "") const {
        Launch launch;
        launch.argv = args;
        launch.argv[0] = prefix() + "/" + args[0];
        launch.env = env();
        launch.exact_env = true;
        launch.input = input;
        return launch;
    }
    Result run_installed(const std::vector<std::string>& args,
                         const std::string& input = "") const {
        return support::run(installed(args, input));
    }

    support::TempDir dir;
};

TEST_F(Installed, TheDemonstrationWritesAndReadsBackWithTheInstalledProgramsAlone) {
    for (const char* program : {"host_kernel", "rd_driver", "rdclient", "pager", "hello"}) {
        EXPECT_EQ(access((prefix() + "/bin/" + program).c_str(), X_OK), 0) << program;
    }
    // No kernel is started by hand: the driver starts the one beside it.
    Process driver(installed({"bin/rd_driver"}));
    driver.wait_for_err_line("  receive port is ");
    Result status = run_installed({"bin/host_kernel", "status"});
    ASSERT_EQ(status.status, 0) << status.err;
    ASSERT_TRUE(status.out.starts_with("host kernel pid ")) << status.out;
    std::string pid = status.out.substr(16, status.out.find(',') - 16);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/exe", error),
              std::filesystem::path(prefix() + "/bin/host_kernel"));

    Result size = run_installed({"bin/rdclient", "size"});
    EXPECT_EQ(size.status, 0) << size.err;
    EXPECT_EQ(size.out, "2097152\n");
    const std::string input = e2e::pattern(300000, 3);
    std::string file = dir.write_file("input.bin", input);
    Result written = run_installed({"bin/rdclient", "write", "4096", file});
    EXPECT_EQ(written.status, 0) << written.err;
    Result read = run_installed({"bin/rdclient", "read", "4096", "300000"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(read.out == input) << "the bytes read back differ from those written";
}

TEST_F(Installed, AnInstalledI386ProgramRunsInTheInstalledEmulator) {
    REQUIRE_I386_FILE(i386_files::path("hello/hello"));
    if (access((prefix() + "/bin/i386run").c_str(), X_OK) != 0) {
        GTEST_SKIP() << "no emulator in this build (unicorn for i386 is missing)";
    }
    Result hello = run_installed({"bin/i386run", prefix() + "/lib/itron-i386/hello", "one"});
    EXPECT_EQ(hello.status, 0) << hello.err;
    EXPECT_NE(hello.out.find("Hello World\n"), std::string::npos) << hello.out;
}

}  // namespace
