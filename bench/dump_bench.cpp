// `rdclient dump` of a 64 MiB disk as a user runs it (rd_driver and rdclient as their own
// processes on a private host kernel, the image to /dev/null), beside `dd bs=1024` of
// 64 MiB from a file in /dev/shm; the same dump and dd while every CPU runs a busy loop;
// and the dump with the kernel, the driver and rdclient pinned to two CPUs. Each figure is the
// median of several whole dumps; the ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "machine_load.h"
#include "private_kernel.h"
#include "ratio_reporter.h"
#include "rd_driver/device_request.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

constexpr int DISK_KB = 64 * 1024;
constexpr int REPETITIONS = 3;
// The bound on one whole dump, far above what one takes on a loaded machine.
constexpr int RUN_TIMEOUT_MS = 300000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "dump_bench: %s\n", what.c_str());
    std::exit(1);
}

// Runs argv to its end with its output and diagnostics in /dev/null; its exit status.
int run(const std::vector<std::string>& argv) {
    return support::Process({.argv = argv, .discard_output = true}).wait(RUN_TIMEOUT_MS);
}

// The disk's driver, registered under its name.
std::unique_ptr<support::Process> driver;

void start_driver() {
    try {
        driver =
            bench::start_server({RD_DRIVER_PROGRAM, std::to_string(DISK_KB)}, rd::RD_PORT_NAME);
    } catch (const support::Failure& failure) {
        fail(failure.what());
    }
}

void stop_driver() { driver.reset(); }

// One whole run of argv per iteration, timed from the spawn to the exit.
void timed_runs(benchmark::State& state, const std::vector<std::string>& argv) {
    for (auto _ : state) {
        auto begun = std::chrono::steady_clock::now();
        try {
            if (run(argv) != 0) {
                state.SkipWithError((argv[0] + " failed").c_str());
                break;
            }
        } catch (const support::Failure& failure) {
            state.SkipWithError(failure.what());
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{DISK_KB} * 1024);
}

std::string image_in_shm;

void BM_DdDevShm(benchmark::State& state) {
    timed_runs(state, {"dd", "if=" + image_in_shm, "of=/dev/null", "bs=1024"});
}

void BM_Dump(benchmark::State& state) { timed_runs(state, {RDCLIENT_PROGRAM, "dump"}); }

// A busy loop on every CPU this process may use, for as long as the runs go.
void BM_DumpBusyCpus(benchmark::State& state) {
    bench::BusyLoops loops;
    timed_runs(state, {RDCLIENT_PROGRAM, "dump"});
}

void BM_DdDevShmBusyCpus(benchmark::State& state) {
    bench::BusyLoops loops;
    BM_DdDevShm(state);
}

void BM_DumpPinnedTo2Cpus(benchmark::State& state) { BM_Dump(state); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::unique_ptr<support::FilledFile> image;
    try {
        image = std::make_unique<support::FilledFile>("/dev/shm/dump-bench",
                                                      std::int64_t{DISK_KB} * 1024, 'd');
    } catch (const support::Failure& failure) {
        fail(failure.what());
    }
    image_in_shm = image->path();
    bench::RatioReporter reporter;
    for (auto* b : {benchmark::RegisterBenchmark("BM_DdDevShm", BM_DdDevShm),
                    benchmark::RegisterBenchmark("BM_Dump", BM_Dump),
                    benchmark::RegisterBenchmark("BM_DumpBusyCpus", BM_DumpBusyCpus),
                    benchmark::RegisterBenchmark("BM_DdDevShmBusyCpus", BM_DdDevShmBusyCpus)}) {
        b->UseManualTime()->Iterations(1)->Repetitions(REPETITIONS)->Unit(benchmark::kMillisecond);
    }
    {
        bench::PrivateKernel kernel;
        if (!kernel.start("dump_bench")) {
            return 1;
        }
        start_driver();
        benchmark::RunSpecifiedBenchmarks(&reporter);
        stop_driver();
    }

    // A kernel, driver and client started from here inherit the two CPUs.
    if (bench::pin_to_cpus(2)) {
        bench::PrivateKernel kernel;
        if (!kernel.start("dump_bench")) {
            return 1;
        }
        start_driver();
        benchmark::RegisterBenchmark("BM_DumpPinnedTo2Cpus", BM_DumpPinnedTo2Cpus)
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(REPETITIONS)
            ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks(&reporter, "BM_DumpPinnedTo2Cpus");
        stop_driver();
    }
    image.reset();

    const std::string dump = "BM_Dump/iterations:1/repeats:3/manual_time";
    auto named = [](const char* name) {
        return std::string(name) + "/iterations:1/repeats:3/manual_time";
    };
    bench::print_ratio("time, rdclient dump of 64 MiB / dd bs=1024 of 64 MiB from /dev/shm",
                       reporter.ratio(dump, named("BM_DdDevShm"), bench::Figure::real_time),
                       "at most 8");
    double busy = reporter.ratio(named("BM_DumpBusyCpus"), dump, bench::Figure::real_time);
    double dd_busy = reporter.ratio(named("BM_DdDevShmBusyCpus"), named("BM_DdDevShm"),
                                    bench::Figure::real_time);
    bench::print_ratio("time, the dump with a busy loop on every CPU / the dump", busy);
    bench::print_ratio("time, dd with a busy loop on every CPU / dd", dd_busy);
    if (busy > 0 && dd_busy > 0) {
        bench::print_ratio("the dump's slow-down on busy CPUs / dd's", busy / dd_busy,
                           "at most 2.0");
    }
    bench::print_ratio(
        "time, the dump pinned to 2 CPUs / the dump",
        reporter.ratio(named("BM_DumpPinnedTo2Cpus"), dump, bench::Figure::real_time),
        "at most 6.0");
    return 0;
}
