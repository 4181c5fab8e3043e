// The whole disk read two ways, side by side in one run: `nbdcopy` from the nbdkit
// plugin's export to null:, and `rdclient dump` to /dev/null, from one rd_driver of
// 64 MiB on a private host kernel. Prints the MB/s of both and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kernlib/port_manager.h"
#include "private_kernel.h"
#include "ratio_reporter.h"

extern char** environ;

namespace {

constexpr long DISK_KB = 65536;
constexpr double DISK_BYTES = DISK_KB * 1024.0;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "nbd_bench: %s\n", what.c_str());
    std::exit(1);
}

// A child with its standard output and error on /dev/null, ended with this process.
pid_t start(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Runs a program to its end: true when it ended with 0.
bool run(const std::vector<std::string>& argv) {
    int status = 0;
    return waitpid(start(argv), &status, 0) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string socket_path;
std::string uri;

void copy_whole_disk(benchmark::State& state, const std::vector<std::string>& argv) {
    for (auto _ : state) {
        if (!run(argv)) {
            state.SkipWithError((argv[0] + " failed").c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * DISK_BYTES));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DISK_BYTES));
}

void BM_RdclientDump(benchmark::State& state) {
    copy_whole_disk(state, {RDCLIENT_PROGRAM, "dump"});
}

void BM_NbdcopyToNull(benchmark::State& state) {
    copy_whole_disk(state, {"nbdcopy", uri, "null:"});
}

// Each run reads 64 MiB; medians of five (main), the two taking turns in random order.
BENCHMARK(BM_RdclientDump)->UseRealTime()->Iterations(1);
BENCHMARK(BM_NbdcopyToNull)->UseRealTime()->Iterations(1);

// The kept run whose name begins with prefix.
std::string run_named(const bench::RatioReporter& reporter, const std::string& prefix) {
    for (const std::string& name : reporter.names()) {
        if (name.starts_with(prefix)) {
            return name;
        }
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    bench::initialize(argc, argv, 5);

    bench::PrivateKernel kernel;
    if (!kernel.start("nbd_bench")) {
        return 1;
    }
    pid_t driver = start({RD_DRIVER_PROGRAM, std::to_string(DISK_KB)});
    kernlib::ID port = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kernlib::find_port("driver.ramdisk", &port) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            fail("the driver did not register");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char dir[] = "/tmp/nbd-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        fail("no directory for the socket");
    }
    socket_path = std::string(dir) + "/nbd.sock";
    uri = "nbd+unix:///?socket=" + socket_path;
    std::string pidfile = std::string(dir) + "/nbdkit.pid";
    pid_t server = start({"nbdkit", "-f", "--unix", socket_path, "-P", pidfile, NBDKIT_PLUGIN});
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access(pidfile.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline || waitpid(server, nullptr, WNOHANG) != 0) {
            fail("nbdkit did not start (nbdkit:i386 installed? scripts/setup installs it)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    unlink(pidfile.c_str());
    rmdir(dir);
    kill(driver, SIGKILL);
    waitpid(driver, nullptr, 0);
    kernel.stop();

    std::string dump = run_named(reporter, "BM_RdclientDump");
    std::string nbdcopy = run_named(reporter, "BM_NbdcopyToNull");
    double dump_rate = reporter.figure(dump, bench::Figure::rate);
    double nbdcopy_rate = reporter.figure(nbdcopy, bench::Figure::rate);
    if (dump_rate > 0 && nbdcopy_rate > 0) {
        std::printf("rdclient dump: %.1f MB/s; nbdcopy to null: %.1f MB/s\n", dump_rate / 1e6,
                    nbdcopy_rate / 1e6);
    }
    bench::print_ratio("bytes per second, nbdcopy from the export / rdclient dump",
                       reporter.ratio(nbdcopy, dump, bench::Figure::rate), "at least 0.80");
    return 0;
}
