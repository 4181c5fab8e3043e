// The driver's 1 KiB read round trips through the host kernel: the driver of the i386
// build under i386run beside the native host build, in one run, from this process as the
// client task. Each driver runs alone under the name, in a private kernel.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel/protocol.h"
#include "host_lowlib.h"
#include "kernlib/port_manager.h"
#include "private_kernel.h"
#include "ramdisk_client/ramdisk_client.h"
#include "ratio_reporter.h"
#include "support/process.h"

namespace {

using kernlib::W;

constexpr W OFFSET = 4096;
constexpr int WAIT_MS = 20000;

// A driver task for the length of one benchmark, registered under the driver's name.
class Driver {
  public:
    // Throws support::Failure when it does not come up.
    explicit Driver(const std::vector<std::string>& argv)
        : process_(bench::start_server(argv, ramdisk_client::DRIVER_NAME)) {}
    ~Driver() {
        process_.reset();
        // The kernel drops the name with the task; the next driver must not find it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        kernlib::ID port = 0;
        while (kernlib::find_port(ramdisk_client::DRIVER_NAME, &port) == host_kernel::PM_OK &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool connect(ramdisk_client::connection& c) {
        W size = 0;
        return ramdisk_client::succeeded(
                   ramdisk_client::connect(&c, ramdisk_client::DRIVER_NAME)) &&
               ramdisk_client::succeeded(ramdisk_client::open_disk(&c, &size));
    }

    // The processor time the driver's process has used so far, in seconds.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(process_->pid()) + "/stat");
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
    std::unique_ptr<support::Process> process_;
};

void read_round_trips(benchmark::State& state, const std::vector<std::string>& driver_argv) {
    std::unique_ptr<Driver> started;
    try {
        started = std::make_unique<Driver>(driver_argv);
    } catch (const support::Failure& failure) {
        state.SkipWithError(failure.what());
        return;
    }
    Driver& driver = *started;
    ramdisk_client::connection c = {};
    if (!driver.connect(c)) {
        state.SkipWithError("the driver did not come up");
        return;
    }
    char data[rd::RD_DATA_MAX];
    double cpu_before = driver.cpu_seconds();
    for (auto _ : state) {
        W done = 0;
        if (!ramdisk_client::succeeded(
                ramdisk_client::read_block(&c, OFFSET, rd::RD_DATA_MAX, data, &done)) ||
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
    ramdisk_client::close_disk(&c);
    ramdisk_client::disconnect(&c);
}

void BM_NativeDriverRead1K(benchmark::State& state) {
    read_round_trips(state, {NATIVE_RD_DRIVER, "1024"});
}

void BM_UnicornDriverRead1K(benchmark::State& state) {
    read_round_trips(state, {I386RUN_PROGRAM, "--backend", "unicorn", "--argv0", "rd_driver",
                             I386_RD_DRIVER, "1024"});
}

BENCHMARK(BM_NativeDriverRead1K)->UseRealTime();
BENCHMARK(BM_UnicornDriverRead1K)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!std::filesystem::exists(I386_RD_DRIVER)) {
        std::fprintf(stderr, "%s is missing; build the i386 configuration first\n", I386_RD_DRIVER);
        return 1;
    }
    bench::PrivateKernel kernel;
    if (!host_lowlib::install("emulator_bench") || !kernel.start("emulator_bench")) {
        return 1;
    }
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    kernel.stop();

    const std::string native = "BM_NativeDriverRead1K/real_time";
    const std::string unicorn = "BM_UnicornDriverRead1K/real_time";
    // Times are per iteration, in the reporter's unit (the same for all).
    double unicorn_times = reporter.ratio(unicorn, native, bench::Figure::real_time);
    if (unicorn_times > 0) {
        bench::print_ratio("\n1 KiB read rate of the driver on unicorn / the native driver",
                           1 / unicorn_times, "at least 0.50");
    }
    // The waits for the other processes, which the machine's load drives, left out.
    double native_cpu = reporter.counter(native, "driver_cpu_us");
    double unicorn_cpu = reporter.counter(unicorn, "driver_cpu_us");
    if (native_cpu > 0 && unicorn_cpu > 0) {
        char what[128];
        std::snprintf(what, sizeof what,
                      "the driver's own processor time per round trip, unicorn / native "
                      "(%.1f us / %.1f us)",
                      unicorn_cpu, native_cpu);
        bench::print_ratio(what, unicorn_cpu / native_cpu);
    }
    return 0;
}
