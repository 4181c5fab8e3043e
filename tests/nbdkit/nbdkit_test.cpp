// The plugin in a real nbdkit, used by tools that nobody here wrote: nbdinfo, nbdcopy,
// qemu-img, qemu-io, mke2fs, debugfs and e2fsck through nbdfuse, and fuse2fs; the
// driver killed under a copy; the kernel stopped under nbdkit; the plugin's task and
// reply port given back at its end.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel/protocol.h"
#include "nbd_export.h"
#include "ramdisk.h"
#include "terminal.h"

namespace {

using nbd_test::tool;
using support::Result;

constexpr std::size_t DEFAULT_DISK = 2097152;

// A private kernel, a driver of the given size and nbdkit serving it.
struct Served {
    explicit Served(const std::vector<std::string>& driver_args = {}, bool trace = false) {
        kernel.start(trace);
        driver = std::make_unique<e2e::Driver>(kernel, driver_args);
        nbd = std::make_unique<nbd_test::Export>(kernel, dir.path());
    }

    std::string dump() {
        Result r = e2e::rdclient(kernel, {"dump"}, "");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    support::KernelDir kernel;
    support::TempDir dir;
    std::unique_ptr<e2e::Driver> driver;
    std::unique_ptr<nbd_test::Export> nbd;
};

// The export as a file, through nbdfuse, until unmounted.
class FuseFile {
  public:
    // argv: what follows the mount point on nbdfuse's command line.
    FuseFile(const Served& s, const std::string& mount, const std::vector<std::string>& argv)
        : mount_(mount) {
        mkdir(mount.c_str(), 0700);
        support::Launch launch;
        launch.argv = {nbd_test::find_tool("nbdfuse"), mount};
        launch.argv.insert(launch.argv.end(), argv.begin(), argv.end());
        launch.env = s.kernel.env();
        process_ = std::make_unique<support::Process>(launch);
        for (int i = 0; i < 1000 && !exists(file()); ++i) {
            usleep(10000);
        }
        if (!exists(file())) {
            throw support::Failure("nbdfuse did not mount: " + process_->err());
        }
    }
    ~FuseFile() {
        if (process_ != nullptr) {
            unmount();
        }
    }

    std::string file() const { return mount_ + "/nbd"; }

    // fusermount3 -u, then the end of nbdfuse: its status.
    int unmount() {
        nbd_test::unmount(mount_);
        int status = process_->wait();
        process_.reset();
        return status;
    }

    static bool exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

  private:
    std::string mount_;
    std::unique_ptr<support::Process> process_;
};

// FUSE needs its device and the right to mount; where the test environment lacks them
// the FUSE tests skip, saying which.
std::string fuse_missing() {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        return "/dev/fuse cannot be opened here";
    }
    return "";
}

#define SKIP_WITHOUT_FUSE()                                    \
    do {                                                       \
        std::string missing = fuse_missing();                  \
        if (!missing.empty()) {                                \
            GTEST_SKIP() << "FUSE is not usable: " << missing; \
        }                                                      \
    } while (0)

TEST(Nbdkit, NbdinfoGivesTheDisksSize) {
    nbd_test::require({"nbdkit", "nbdinfo"});
    struct Case {
        std::vector<std::string> driver_args;
        std::string size;
    };
    const Case cases[] = {{{}, "2097152\n"}, {{"1000"}, "1024000\n"}, {{"0"}, "0\n"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        Served s(k.driver_args);
        Result info = tool(s.kernel, {"nbdinfo", "--size", s.nbd->uri()});
        EXPECT_EQ(info.status, 0) << info.err << s.nbd->server().err();
        EXPECT_EQ(info.out, k.size);
    }
}

TEST(Nbdkit, NbdcopyInAndOutIsByteIdenticalAndQemuImgAgrees) {
    nbd_test::require({"nbdkit", "nbdcopy", "qemu-img"});
    // The whole default disk, and an image whose size is a multiple of no block size.
    for (std::size_t size : {DEFAULT_DISK, std::size_t{1234567}}) {
        SCOPED_TRACE(size);
        Served s;
        std::string image = e2e::pattern(size, 21);
        std::string in = s.dir.write_file("image", image);
        std::string out = s.dir.path() + "/out";
        Result copy_in = tool(s.kernel, {"nbdcopy", in, s.nbd->uri()});
        ASSERT_EQ(copy_in.status, 0) << copy_in.err << s.nbd->server().err();
        Result copy_out = tool(s.kernel, {"nbdcopy", s.nbd->uri(), out});
        ASSERT_EQ(copy_out.status, 0) << copy_out.err << s.nbd->server().err();
        // The rest of the disk is as the driver made it: zeros.
        std::string disk = image + std::string(DEFAULT_DISK - size, '\0');
        EXPECT_TRUE(support::read_file(out) == disk);
        EXPECT_TRUE(s.dump() == disk);
        // Different sizes compare equal when the longer one has only zeros beyond.
        Result compare =
            tool(s.kernel, {"qemu-img", "compare", "-f", "raw", "-F", "raw", in, s.nbd->uri()});
        EXPECT_EQ(compare.status, 0) << compare.out << compare.err;
        EXPECT_NE(compare.out.find("Images are identical."), std::string::npos) << compare.out;
    }
}

TEST(Nbdkit, OddOffsetsAndLengthsAndTheEndOfTheDiskThroughQemuIo) {
    nbd_test::require({"nbdkit", "qemu-io"});
    Served s;
    std::string model = s.dump();
    const std::size_t end = model.size();
    struct Step {
        std::string command;  // qemu-io's
        bool ok;
        char fill;  // a write that succeeds stores it over [offset, offset + length)
        std::size_t offset;
        std::size_t length;
    };
    const std::string e = std::to_string(end);
    const Step steps[] = {
        {"write -P 0x5a 1 1023", true, 0x5a, 1, 1023},
        {"write -P 0x3c 1023 1026", true, 0x3c, 1023, 1026},  // across two block edges
        {"write -P 0x11 " + std::to_string(end - 5) + " 5", true, 0x11, end - 5, 5},
        {"write -z 3001 5000", true, 0, 3001, 5000},
        {"read -P 0x3c 1023 1026", true, 0, 0, 0},
        {"read -P 0x5a 1 1022", true, 0, 0, 0},
        {"read -P 0x11 " + std::to_string(end - 5) + " 5", true, 0, 0, 0},
        {"read -P 0 3001 5000", true, 0, 0, 0},
        // Across the end and beyond it: refused, and nothing of them stored.
        {"write -P 0x22 " + std::to_string(end - 5) + " 10", false, 0, 0, 0},
        {"write -P 0x22 " + e + " 1", false, 0, 0, 0},
        {"read " + std::to_string(end - 1) + " 2", false, 0, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        Result r = tool(s.kernel, {"qemu-io", "-f", "raw", "-c", step.command, s.nbd->uri()});
        bool failed = r.status != 0 || r.out.find("failed") != std::string::npos ||
                      r.err.find("failed") != std::string::npos;
        EXPECT_EQ(!failed, step.ok) << r.out << r.err << s.nbd->server().err();
        if (step.ok && step.length > 0) {
            model.replace(step.offset, step.length, std::string(step.length, step.fill));
        }
    }
    EXPECT_TRUE(s.dump() == model);
}

TEST(Nbdkit, Mke2fsAndDebugfsThroughTheExportMakeAFileSystemThatE2fsckFindsClean) {
    nbd_test::require({"nbdkit", "nbdfuse", "fusermount3", "mke2fs", "debugfs", "e2fsck"});
    SKIP_WITHOUT_FUSE();
    Served s({"4096"});
    const std::string content = e2e::pattern(300000, 5);
    std::string local = s.dir.write_file("local", content);
    {
        FuseFile fuse(s, s.dir.path() + "/mnt", {s.nbd->uri()});
        Result mkfs = tool(s.kernel, {"mke2fs", "-q", "-F", "-t", "ext2", fuse.file()}, 60000);
        ASSERT_EQ(mkfs.status, 0) << mkfs.err << s.nbd->server().err();
        Result put =
            tool(s.kernel, {"debugfs", "-w", "-R", "write " + local + " data", fuse.file()});
        ASSERT_EQ(put.status, 0) << put.err;
        std::string back = s.dir.path() + "/back";
        Result get = tool(s.kernel, {"debugfs", "-R", "dump data " + back, fuse.file()});
        ASSERT_EQ(get.status, 0) << get.err;
        EXPECT_TRUE(support::read_file(back) == content);
        EXPECT_EQ(fuse.unmount(), 0);
    }
    // What the driver holds, taken without nbdkit.
    std::string image = s.dir.write_file("dump", s.dump());
    Result check = tool(s.kernel, {"e2fsck", "-fn", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    std::string again = s.dir.path() + "/again";
    Result get = tool(s.kernel, {"debugfs", "-R", "dump data " + again, image});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(support::read_file(again) == content);
}

TEST(Nbdkit, Fuse2fsMountsTheDiskThroughNbdfuseAndNbdkitOnItsStandardStreams) {
    nbd_test::require(
        {"nbdkit", "nbdfuse", "fusermount3", "mke2fs", "fuse2fs", "e2fsck", "debugfs"});
    SKIP_WITHOUT_FUSE();
    Served s({"4096"});
    const std::string one = e2e::pattern(150000, 6);
    const std::string two = e2e::pattern(777, 7);
    {
        // As the README's recipe: nbdfuse runs nbdkit -s itself.
        FuseFile fuse(s, s.dir.path() + "/nbd",
                      {"--command", nbd_test::find_tool("nbdkit"), "-s", NBDKIT_PLUGIN});
        Result mkfs = tool(s.kernel, {"mke2fs", "-q", "-F", "-t", "ext2", fuse.file()}, 60000);
        ASSERT_EQ(mkfs.status, 0) << mkfs.err;
        std::string mount = s.dir.path() + "/fs";
        mkdir(mount.c_str(), 0700);
        support::Launch launch;
        launch.argv = {nbd_test::find_tool("fuse2fs"), "-f", fuse.file(), mount};
        launch.env = s.kernel.env();
        support::Process fs(launch);
        for (int i = 0; i < 1000 && !FuseFile::exists(mount + "/lost+found"); ++i) {
            usleep(10000);
        }
        ASSERT_TRUE(FuseFile::exists(mount + "/lost+found")) << fs.err();
        {
            std::ofstream(mount + "/one", std::ios::binary) << one;
            std::ofstream(mount + "/two", std::ios::binary) << two;
        }
        EXPECT_TRUE(support::read_file(mount + "/one") == one);
        EXPECT_EQ(nbd_test::unmount(mount), 0);
        // fuse2fs writes after fusermount returns: its end is what counts.
        EXPECT_EQ(fs.wait(30000), 0) << fs.err();
        EXPECT_EQ(fuse.unmount(), 0);
    }
    std::string image = s.dir.write_file("dump", s.dump());
    Result check = tool(s.kernel, {"e2fsck", "-fn", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    for (const auto& [name, content] : {std::pair{"one", one}, std::pair{"two", two}}) {
        std::string out = s.dir.path() + "/out_" + name;
        Result get =
            tool(s.kernel, {"debugfs", "-R", std::string("dump ") + name + " " + out, image});
        ASSERT_EQ(get.status, 0) << get.err;
        EXPECT_TRUE(support::read_file(out) == content) << name;
    }
}

TEST(Nbdkit, ADriverKilledDuringNbdcopyFailsItWithAClearMessageAndNothingHangs) {
    nbd_test::require({"nbdkit", "nbdcopy", "nbdinfo"});
    // Large, so that the copy is far from its end when the driver goes.
    Served s({"262144"});
    support::Launch launch;
    launch.argv = {nbd_test::find_tool("nbdcopy"), "--progress=2", s.nbd->uri(), "null:"};
    launch.env = s.kernel.env();
    support::Process copy(launch);
    copy.wait_for_err("0/100\n");  // connected and copying
    s.driver->process().kill_now();
    EXPECT_NE(copy.wait(30000), 0);
    EXPECT_NE(copy.err().find("Input/output error"), std::string::npos) << copy.err();
    EXPECT_EQ(copy.err().find("100/100"), std::string::npos) << copy.err();
    const std::string& log = s.nbd->server().err();
    EXPECT_NE(log.find("error: driver.ramdisk ended before it"), std::string::npos) << log;

    // Every later request fails at once, saying why.
    Result info = tool(s.kernel, {"nbdinfo", "--size", s.nbd->uri()});
    EXPECT_NE(info.status, 0) << info.out;
    EXPECT_NE(s.nbd->server().err().find("has gone (driver.ramdisk ended before it"),
              std::string::npos)
        << s.nbd->server().err();
    // nbdcopy hangs up after its I/O errors while nbdkit's other threads of that
    // connection still send replies; nbdkit 1.32 then sometimes aborts on an assertion of
    // its own (twice in some 70 runs on busy CPUs). Any other end of nbdkit is ours.
    int stopped = s.nbd->stop();
    bool nbdkits_own_race =
        stopped == 128 + SIGABRT &&
        s.nbd->server().err().find("raw_send_socket: Assertion `sock >= 0' failed") !=
            std::string::npos;
    EXPECT_TRUE(stopped == 0 || nbdkits_own_race) << stopped << "\n" << s.nbd->server().err();
}

TEST(Nbdkit, AKernelThatStopsEndsNbdkitAtItsNextRequestLikeEveryTask) {
    nbd_test::require({"nbdkit", "nbdinfo"});
    Served s;
    Result stop = support::run([&] {
        support::Launch l;
        l.argv = {HOST_KERNEL_PROGRAM, "--dir", s.kernel.paths().dir, "stop"};
        return l;
    }());
    ASSERT_EQ(stop.status, 0) << stop.err;
    Result info = tool(s.kernel, {"nbdinfo", "--size", s.nbd->uri()});
    EXPECT_NE(info.status, 0);
    EXPECT_EQ(s.nbd->server().wait(), 129);
    EXPECT_NE(s.nbd->server().err().find("host kernel: connection to the kernel lost"),
              std::string::npos)
        << s.nbd->server().err();
}

// nbdkit as a person starts it, forking into the background: what keeps it from serving
// is found before the fork, so it fails at once, saying why, and leaves no socket.
TEST(Nbdkit, InTheBackgroundWithoutADriverOrAKernelItFailsAtItsStartSayingWhy) {
    nbd_test::require({"nbdkit"});
    support::KernelDir kernel;
    support::TempDir dir;
    const struct {
        const char* why;
        bool kernel_runs;
        std::vector<std::string> env;
        std::string said;
    } cases[] = {
        {"no driver",
         true,
         {},
         "cannot find driver.ramdisk: the port manager gives no port for it (result 1); start "
         "the driver, or wait for it: host_kernel wait driver.ramdisk\n"},
        {"no kernel, and none can be started",
         false,
         {std::string(host_kernel::PROGRAM_ENV) + "=" + dir.path() + "/no_host_kernel"},
         "cannot become a task of the host kernel (see above)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if (c.kernel_runs) {
            kernel.start();
        }
        const std::string socket = dir.path() + "/nbd.sock";
        const std::string pidfile = dir.path() + "/nbdkit.pid";
        support::Launch launch;
        launch.argv = {
            nbd_test::find_tool("nbdkit"), "--unix", socket, "-P", pidfile, NBDKIT_PLUGIN};
        launch.env = kernel.env();
        launch.env.insert(launch.env.end(), c.env.begin(), c.env.end());
        Result r = support::run(launch);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.said)) << r.err;
        EXPECT_NE(access(socket.c_str(), F_OK), 0) << "a socket left behind";
        EXPECT_NE(access(pidfile.c_str(), F_OK), 0) << "a pid file left behind";
        if (c.kernel_runs) {
            ASSERT_EQ(
                support::run({.argv = {HOST_KERNEL_PROGRAM, "--dir", kernel.paths().dir, "stop"}})
                    .status,
                0);
        }
    }
}

// A client that the server in the background refuses once the driver has gone gets only
// NBD's "no such export"; the reason reaches the terminal that started nbdkit.
TEST(Nbdkit, WhyTheBackgroundServerRefusesAClientReachesItsTerminal) {
    nbd_test::require({"nbdkit", "nbdinfo", "tmux"});
    support::KernelDir kernel;
    kernel.start();
    auto driver = std::make_unique<e2e::Driver>(kernel, std::vector<std::string>{});
    support::TempDir dir;
    const std::string socket = dir.path() + "/nbd.sock";
    const std::string pidfile = dir.path() + "/nbdkit.pid";
    std::vector<std::string> command = {"/usr/bin/env"};
    for (const std::string& variable : kernel.env()) {
        command.push_back(variable);
    }
    command.insert(command.end(),
                   {nbd_test::find_tool("nbdkit"), "--unix", socket, "-P", pidfile, NBDKIT_PLUGIN});
    e2e::Terminal terminal(dir, 250, 5, command);
    terminal.wait_for_screen({"[status 0]"});  // in the background, serving
    const pid_t server = std::stoi(support::read_file(pidfile));
    Result info = tool(kernel, {"nbdinfo", "--size", "nbd+unix:///?socket=" + socket});
    EXPECT_EQ(info.out, std::to_string(DEFAULT_DISK) + "\n") << info.err;
    terminal.wait_for_screen({"[status 0]"});  // nothing said of a client served

    driver->process().kill_now();
    driver.reset();
    kernel.wait_for_status("registrations: 0\n");
    // Each refused client, one line: the driver's end as the open met it, then gone.
    for (int client = 0; client < 2; ++client) {
        info = tool(kernel, {"nbdinfo", "--size", "nbd+unix:///?socket=" + socket});
        EXPECT_NE(info.status, 0);
    }
    terminal.wait_for_screen_matching(
        {R"(\[status 0\]nbdkit: ramdisk: driver\.ramdisk ended before it took the request .*)",
         R"(nbdkit: ramdisk: driver\.ramdisk has gone \(.*\); start the driver and nbdkit again)"});
    // Not a child of the test's: its end is seen in /proc.
    kill(server, SIGTERM);
    for (int i = 0; i < 1000 && !nbd_test::ended(server); ++i) {
        usleep(10000);
    }
    EXPECT_TRUE(nbd_test::ended(server)) << "nbdkit did not end at SIGTERM";
}

TEST(Nbdkit, ThePluginGivesBackItsReplyPortAndItsTaskWhenNbdkitEnds) {
    nbd_test::require({"nbdkit", "nbdinfo"});
    Served s({}, true);
    Result info = tool(s.kernel, {"nbdinfo", "--size", s.nbd->uri()});
    ASSERT_EQ(info.status, 0) << info.err;
    pid_t pid = s.nbd->server().pid();
    EXPECT_EQ(s.nbd->stop(), 0) << s.nbd->server().err();
    const std::string log_path = s.kernel.paths().dir + "/kernel.log";
    std::string log = support::read_file(log_path);
    std::string connected = ": connected, pid " + std::to_string(pid) + "\n";
    // The task that served: the last of nbdkit's (the first only looked at its start).
    std::size_t at = log.rfind(connected);
    ASSERT_NE(at, std::string::npos) << log;
    // "task N (nbdkit)", after the line's time.
    std::size_t begins = log.rfind("] task ", at) + 2;
    std::string task = log.substr(begins, at - begins);
    // The kernel notes the task gone when it sees the connection close, after nbdkit ended.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    while (log.find(task + ": gone", at) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        log = support::read_file(log_path);
    }
    // The reply port deleted by the plugin itself, then the task leaving.
    std::size_t deleted = log.find(task + ": del_mbf(", at);
    std::size_t gone = log.find(task + ": gone", at);
    EXPECT_NE(deleted, std::string::npos) << log;
    EXPECT_NE(gone, std::string::npos) << log;
    EXPECT_LT(deleted, gone) << log;
    EXPECT_EQ(s.kernel.status().find("pid " + std::to_string(pid)), std::string::npos);
}

}  // namespace
