// The driver's 1 KiB read round trips through the host kernel: the emulated driver of
// the i386 build beside the native host build, in one run, from this process as the
// client task. Each driver runs alone under the name, in a private kernel.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel/client.h"
#include "host_kernel/control.h"
#include "host_kernel/socket_dir.h"
#include "host_lowlib.h"
#include "kernlib/port_manager.h"
#include "tools/rdclient/ramdisk_client.h"

extern char** environ;

namespace {

using kernlib::W;

constexpr W OFFSET = 4096;
constexpr int WAIT_MS = 20000;

std::string kernel_dir;

// A driver task for the length of one benchmark.
class Driver {
  public:
    explicit Driver(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (std::string& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Its announcement is not part of the measurement.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Driver() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // The kernel drops the name with the task; the next driver must not find it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        kernlib::ID port = 0;
        while (kernlib::find_port(rdclient::DRIVER_NAME, &port) == host_kernel::PM_OK &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Connects to it once it has registered.
    bool connect(rdclient::connection& c) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (pid_ > 0 && rdclient::connect(&c, rdclient::DRIVER_NAME) != rdclient::CLIENT_OK) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        W size = 0;
        return pid_ > 0 && rdclient::open_disk(&c, &size) == rdclient::CLIENT_OK;
    }

    // The processor time the driver's process has used so far, in seconds.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields 14 and 15, user and system time in clock ticks, follow the command name.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long long user = 0, system = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) {
                user = std::stoull(field);
            } else if (i == 15) {
                system = std::stoull(field);
            }
        }
        return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

  private:
    pid_t pid_ = -1;
};

void read_round_trips(benchmark::State& state, std::vector<std::string> driver_argv) {
    Driver driver(std::move(driver_argv));
    rdclient::connection c = {};
    if (!driver.connect(c)) {
        state.SkipWithError("the driver did not come up");
        return;
    }
    char data[rd::RD_DATA_MAX];
    double cpu_before = driver.cpu_seconds();
    for (auto _ : state) {
        W done = 0;
        if (rdclient::read_block(&c, OFFSET, rd::RD_DATA_MAX, data, &done) != rdclient::CLIENT_OK ||
            done != rd::RD_DATA_MAX) {
            state.SkipWithError("a read failed");
            break;
        }
        benchmark::DoNotOptimize(data);
    }
    state.counters["driver_cpu_us"] = benchmark::Counter((driver.cpu_seconds() - cpu_before) * 1e6 /
                                                         static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * rd::RD_DATA_MAX);
    rdclient::close_disk(&c);
    rdclient::disconnect(&c);
}

void BM_NativeDriverRead1K(benchmark::State& state) {
    read_round_trips(state, {NATIVE_RD_DRIVER, "1024"});
}

void BM_EmulatedDriverRead1K(benchmark::State& state) {
    read_round_trips(state, {I386RUN_PROGRAM, "--argv0", "rd_driver", I386_RD_DRIVER, "1024"});
}

BENCHMARK(BM_NativeDriverRead1K)->UseRealTime();
BENCHMARK(BM_EmulatedDriverRead1K)->UseRealTime();

// Shows the runs as usual and keeps their real times for the ratio: the median when the
// run was repeated (--benchmark_repetitions), which the machine's load disturbs least.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!run.error_occurred && (run.run_type == Run::RT_Iteration || median)) {
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
                auto cpu = run.counters.find("driver_cpu_us");
                if (cpu != run.counters.end()) {
                    driver_cpu[run.run_name.function_name] = cpu->second.value;
                }
            }
        }
    }
    std::map<std::string, double> times;
    std::map<std::string, double> driver_cpu;
};

bool set_up_kernel() {
    // Kernels started on demand become our orphans; reaped at the end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char pattern[] = "/tmp/emulator-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return false;
    }
    kernel_dir = std::string(pattern) + "/kernel";
    setenv(host_kernel::DIR_ENV, kernel_dir.c_str(), 1);
    setenv(host_kernel::PROGRAM_ENV, HOST_KERNEL_PROGRAM, 1);
    unsetenv(host_kernel::TRACE_ENV);
    return host_lowlib::install("emulator_bench") && host_kernel::connect_task() >= 0;
}

void tear_down_kernel() {
    host_kernel::disconnect_task();
    host_kernel::Paths paths = {kernel_dir, kernel_dir + "/kernel.sock",
                                kernel_dir + "/kernel.lock", kernel_dir + "/kernel.log"};
    host_kernel::stop_kernel(paths, WAIT_MS);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(kernel_dir).parent_path(), ignored);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!std::filesystem::exists(I386_RD_DRIVER)) {
        std::fprintf(stderr, "%s is missing; build the i386 configuration first\n", I386_RD_DRIVER);
        return 1;
    }
    if (!set_up_kernel()) {
        std::fprintf(stderr, "cannot set up a private host kernel\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    tear_down_kernel();
    auto native = reporter.times.find("BM_NativeDriverRead1K");
    auto emulated = reporter.times.find("BM_EmulatedDriverRead1K");
    if (native != reporter.times.end() && emulated != reporter.times.end() && native->second > 0 &&
        emulated->second > 0) {
        // Times are per iteration, in the reporter's unit (the same for both).
        std::printf(
            "\n1 KiB read round trips: the emulated driver takes %.2f times as long as the "
            "native one (%.0f%% of its rate)\n",
            emulated->second / native->second, 100.0 * native->second / emulated->second);
    }
    // The waits for the other processes, which the machine's load drives, left out.
    double native_cpu = reporter.driver_cpu["BM_NativeDriverRead1K"];
    double emulated_cpu = reporter.driver_cpu["BM_EmulatedDriverRead1K"];
    if (native_cpu > 0 && emulated_cpu > 0) {
        std::printf(
            "the driver's own processor time per round trip: %.1f us emulated, %.1f us "
            "native, %.2f times as much\n",
            emulated_cpu, native_cpu, emulated_cpu / native_cpu);
    }
    return 0;
}
