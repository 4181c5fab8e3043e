// The NBD export of the RAM disk beside nbdkit's own `memory` plugin, both driven by the
// same clients in one run: nbdcopy of the whole 64 MiB disk each way, and random 4 KiB
// reads and writes through libnbd with 1 and with 16 requests in flight. Also, as before,
// nbdcopy from the export beside `rdclient dump` of the same disk. Both disks are 64 MiB;
// the export's is one rd_driver on a private host kernel.
#include <benchmark/benchmark.h>
#include <libnbd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "private_kernel.h"
#include "ratio_reporter.h"
#include "rd_driver/device_request.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tools/nbdkit_ramdisk/disk_export.h"

namespace {

constexpr long DISK_KB = 65536;
constexpr double DISK_BYTES = DISK_KB * 1024.0;
constexpr std::uint32_t BLOCK = 4096;
constexpr int RANDOM_PER_ITERATION = 256;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "nbd_bench: %s\n", what.c_str());
    std::exit(1);
}

// The bound on one whole copy or one server's end, far above what one takes on a loaded
// machine.
constexpr int RUN_TIMEOUT_MS = 300000;

// A child with its standard output and error on /dev/null, ended with this process.
std::unique_ptr<support::Process> start(const std::vector<std::string>& argv) {
    return std::make_unique<support::Process>(
        support::Launch{.argv = argv, .discard_output = true});
}

// Runs a program to its end: true when it ended with 0.
bool run(const std::vector<std::string>& argv) {
    try {
        return start(argv)->wait(RUN_TIMEOUT_MS) == 0;
    } catch (const support::Failure&) {
        return false;
    }
}

// Words put before the export's nbdkit command, as "perf stat -o FILE -e ...", to count
// what the export's process does: the figures of a run are for the whole path, and a
// profiler at its default rate distorts them.
constexpr const char* EXPORT_WRAPPER_ENV = "NBD_BENCH_EXPORT_WRAPPER";

std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    std::string word;
    for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
        if (*c != ' ') {
            word += *c;
        } else if (!word.empty()) {
            out.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) {
        out.push_back(word);
    }
    return out;
}

// An nbdkit serving one plugin on a socket of its own until the object goes.
class Nbdkit {
  public:
    Nbdkit(const std::string& dir, const std::string& name, std::vector<std::string> plugin,
           std::vector<std::string> wrapper = {}) {
        socket_ = dir + "/" + name + ".sock";
        pidfile_ = dir + "/" + name + ".pid";
        std::vector<std::string> argv = std::move(wrapper);
        for (const char* word : {"nbdkit", "-f", "--unix"}) {
            argv.emplace_back(word);
        }
        argv.insert(argv.end(), {socket_, "-P", pidfile_});
        argv.insert(argv.end(), plugin.begin(), plugin.end());
        process_ = start(argv);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (access(pidfile_.c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() > deadline || process_->ended()) {
                fail("nbdkit did not start (nbdkit:i386 installed? scripts/setup installs it)");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Nbdkit() {
        try {
            process_->end_with(SIGTERM, RUN_TIMEOUT_MS);
        } catch (const support::Failure&) {
            // Killed at the end of the wait.
        }
        unlink(pidfile_.c_str());
    }
    Nbdkit(const Nbdkit&) = delete;
    Nbdkit& operator=(const Nbdkit&) = delete;

    std::string uri() const { return "nbd+unix:///?socket=" + socket_; }

  private:
    std::string socket_;
    std::string pidfile_;
    std::unique_ptr<support::Process> process_;
};

// Filled in by main before the benchmarks run. The benchmark functions receive nothing but their
// State, so the addresses reach them through these variables.
std::string export_uri;
std::string memory_uri;
std::string other_uri;  // a plugin named by OTHER_PLUGIN_ENV, measured beside the others
std::string image_in_shm;

// Another build of the plugin (an earlier one, say), as export 2 in the same run.
constexpr const char* OTHER_PLUGIN_ENV = "NBD_BENCH_OTHER_PLUGIN";

const std::string& uri_of(int which) {
    return which == 0 ? export_uri : which == 1 ? memory_uri : other_uri;
}

void count_bytes(benchmark::State& state) {
    // The items here are bytes, so main can show the rate of a copy as MB/s; random_blocks counts
    // requests instead, which gives IOPS.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * DISK_BYTES));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * DISK_BYTES));
}

void copy_whole_disk(benchmark::State& state, const std::vector<std::string>& argv) {
    for (auto _ : state) {
        if (!run(argv)) {
            state.SkipWithError((argv[0] + " failed").c_str());
            break;
        }
    }
    count_bytes(state);
}

void BM_RdclientDump(benchmark::State& state) {
    copy_whole_disk(state, {RDCLIENT_PROGRAM, "dump"});
}

// range(0): 0 the export, 1 the memory plugin.
void BM_NbdcopyRead(benchmark::State& state) {
    copy_whole_disk(state, {"nbdcopy", uri_of(static_cast<int>(state.range(0))), "null:"});
}

void BM_NbdcopyWrite(benchmark::State& state) {
    copy_whole_disk(state, {"nbdcopy", image_in_shm, uri_of(static_cast<int>(state.range(0)))});
}

int retire(void* done, int*) {
    ++*static_cast<int*>(done);
    // Returning 1 lets libnbd retire the command by itself. With 0 it would stay on the connection
    // until somebody asked for its completion by cookie.
    return 1;
}

// Random whole blocks, range(1) requests in flight, through one libnbd connection made
// before the timing.
void random_blocks(benchmark::State& state, bool write) {
    nbd_handle* nbd = nbd_create();
    if (nbd == nullptr ||
        nbd_connect_uri(nbd, uri_of(static_cast<int>(state.range(0))).c_str()) != 0) {
        fail(std::string("libnbd: ") + nbd_get_error());
    }
    int depth = static_cast<int>(state.range(1));
    // All requests in flight share this one block. The contents are never checked, so it does not
    // matter which reply is written into it last.
    std::vector<char> buf(BLOCK, 'r');
    std::uint32_t blocks = static_cast<std::uint32_t>(DISK_BYTES / BLOCK);
    // State of a xorshift generator, which must not be 0 or it would stay 0. The fixed start gives
    // each call the same sequence of offsets, so the servers are compared on the same pattern. The
    // disk has 67108864 / 4096 = 16384 blocks, so the last possible offset is 16383 * 4096, and a
    // whole block still fits there.
    std::uint32_t random = 2463534242u;
    bool failed = false;
    for (auto _ : state) {
        int issued = 0;
        int done = 0;
        while (done < RANDOM_PER_ITERATION && !failed) {
            // Tops the window up to depth. With 16, the first pass issues 16 requests, and later
            // passes issue one for each that has completed; after the 256th the outer loop only
            // waits for the rest.
            while (issued < RANDOM_PER_ITERATION && issued - done < depth) {
                random ^= random << 13;
                random ^= random >> 17;
                random ^= random << 5;
                std::uint64_t offset = std::uint64_t{random % blocks} * BLOCK;
                nbd_completion_callback completed = {retire, &done, nullptr};
                std::int64_t cookie =
                    write ? nbd_aio_pwrite(nbd, buf.data(), BLOCK, offset, completed, 0)
                          : nbd_aio_pread(nbd, buf.data(), BLOCK, offset, completed, 0);
                if (cookie < 0) {
                    failed = true;
                    break;
                }
                ++issued;
            }
            // Blocks until the connection has something to do, then advances it. The callbacks run
            // inside libnbd calls on this thread, so done needs no lock.
            if (!failed && nbd_poll(nbd, -1) < 0) {
                failed = true;
            }
        }
        if (failed) {
            state.SkipWithError(nbd_get_error());
            break;
        }
    }
    nbd_shutdown(nbd, 0);
    nbd_close(nbd);
    state.SetItemsProcessed(state.iterations() * RANDOM_PER_ITERATION);
}

void BM_RandomRead4K(benchmark::State& state) { random_blocks(state, false); }
void BM_RandomWrite4K(benchmark::State& state) { random_blocks(state, true); }

// The export's own part of a request without nbdkit: the same random blocks carried out
// by this process through the plugin's DiskExport. With range(0) 0 each follows the one
// before at once; else each comes after a pause of that many microseconds, as a request
// alone comes after its client's round trip, and only the blocks are timed. Nothing
// serves a request faster than its device requests, so these bound what the export can
// reach.
nbd_ramdisk::DiskExport direct;

void device_blocks(benchmark::State& state, bool write) {
    std::vector<char> buf(BLOCK, 'd');
    std::uint32_t blocks = static_cast<std::uint32_t>(DISK_BYTES / BLOCK);
    std::uint32_t random = 2463534242u;
    std::string error;
    auto pause = std::chrono::microseconds(state.range(0));
    for (auto _ : state) {
        std::chrono::steady_clock::duration busy{};
        for (int i = 0; i < RANDOM_PER_ITERATION; ++i) {
            random ^= random << 13;
            random ^= random >> 17;
            random ^= random << 5;
            std::uint64_t offset = std::uint64_t{random % blocks} * BLOCK;
            if (pause.count() > 0) {
                std::this_thread::sleep_for(pause);
            }
            auto begun = std::chrono::steady_clock::now();
            bool ok = write ? direct.write(buf.data(), BLOCK, offset, &error)
                            : direct.read(buf.data(), BLOCK, offset, &error);
            busy += std::chrono::steady_clock::now() - begun;
            if (!ok) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(busy).count());
    }
    state.SetItemsProcessed(state.iterations() * RANDOM_PER_ITERATION);
}

void BM_DeviceRead4K(benchmark::State& state) { device_blocks(state, false); }
void BM_DeviceWrite4K(benchmark::State& state) { device_blocks(state, true); }

// Each run of a whole copy moves 64 MiB; medians of five (main), all taking turns in
// random order.
BENCHMARK(BM_RdclientDump)->UseRealTime()->Iterations(1);
BENCHMARK(BM_NbdcopyRead)->Arg(0)->Arg(1)->UseRealTime()->Iterations(1);
BENCHMARK(BM_NbdcopyWrite)->Arg(0)->Arg(1)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RandomRead4K)->ArgsProduct({{0, 1}, {1, 16}})->UseRealTime();
BENCHMARK(BM_RandomWrite4K)->ArgsProduct({{0, 1}, {1, 16}})->UseRealTime();
BENCHMARK(BM_DeviceRead4K)->Arg(0)->Arg(50)->UseManualTime();
BENCHMARK(BM_DeviceWrite4K)->Arg(0)->Arg(50)->UseManualTime();

// The kept run whose name begins with prefix.
std::string run_named(const bench::RatioReporter& reporter, const std::string& prefix) {
    // The prefix must end where the argument ends: "BM_RandomRead4K/0/1" would also match the run
    // with 16 in flight, while "BM_RandomRead4K/0/1/" does not.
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
    std::unique_ptr<support::Process> driver;
    std::unique_ptr<support::TempDir> sockets;
    std::unique_ptr<support::FilledFile> image;
    try {
        driver =
            bench::start_server({RD_DRIVER_PROGRAM, std::to_string(DISK_KB)}, rd::RD_PORT_NAME);
        sockets = std::make_unique<support::TempDir>();
        image = std::make_unique<support::FilledFile>("/dev/shm/nbd-bench", DISK_KB * 1024, 'w');
    } catch (const support::Failure& failure) {
        fail(failure.what());
    }
    const std::string& dir = sockets->path();
    image_in_shm = image->path();
    std::string error;
    std::int64_t size = 0;
    if (!direct.start(&error) || !direct.open(&size, &error)) {
        fail(error);
    }
    bench::RatioReporter reporter;
    {
        Nbdkit exported(dir, "export", {NBDKIT_PLUGIN}, words(std::getenv(EXPORT_WRAPPER_ENV)));
        Nbdkit memory(dir, "memory", {"memory", std::to_string(DISK_KB) + "K"});
        export_uri = exported.uri();
        memory_uri = memory.uri();
        std::unique_ptr<Nbdkit> other;
        if (const char* plugin = std::getenv(OTHER_PLUGIN_ENV); plugin != nullptr && *plugin) {
            other = std::make_unique<Nbdkit>(dir, "other", std::vector<std::string>{plugin});
            other_uri = other->uri();
            for (int depth : {1, 16}) {
                benchmark::RegisterBenchmark("BM_RandomRead4K", BM_RandomRead4K)
                    ->Args({2, depth})
                    ->UseRealTime();
                benchmark::RegisterBenchmark("BM_RandomWrite4K", BM_RandomWrite4K)
                    ->Args({2, depth})
                    ->UseRealTime();
            }
        }
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    direct.close(&error);
    direct.stop();
    image.reset();
    sockets.reset();
    driver.reset();
    kernel.stop();

    auto rate = [&reporter](const std::string& prefix) {
        return reporter.figure(run_named(reporter, prefix), bench::Figure::rate);
    };
    double dump_rate = rate("BM_RdclientDump");
    double nbdcopy_rate = rate("BM_NbdcopyRead/0");
    if (dump_rate > 0 && nbdcopy_rate > 0) {
        std::printf("rdclient dump: %.1f MB/s; nbdcopy to null: %.1f MB/s\n", dump_rate / 1e6,
                    nbdcopy_rate / 1e6);
        bench::print_ratio("bytes per second, nbdcopy from the export / rdclient dump",
                           nbdcopy_rate / dump_rate, "at least 0.80");
    }
    std::printf("\nthe export / nbdkit's memory plugin, same client:\n");
    struct {
        const char* name;
        const char* what;
        const char* goal;
        const char* device;  // the same work without nbdkit
    } pairs[] = {
        {"BM_RandomRead4K", "/1/", "at least 0.6", "BM_DeviceRead4K/50/"},
        {"BM_RandomRead4K", "/16/", "at least 0.8", "BM_DeviceRead4K/0/"},
        {"BM_RandomWrite4K", "/1/", "at least 0.6", "BM_DeviceWrite4K/50/"},
        {"BM_RandomWrite4K", "/16/", "at least 0.8", "BM_DeviceWrite4K/0/"},
        {"BM_NbdcopyRead", "/", "at least 0.67", "BM_DeviceRead4K/0/"},
        {"BM_NbdcopyWrite", "/", "at least 0.67", "BM_DeviceWrite4K/0/"},
    };
    for (const auto& p : pairs) {
        double ours = rate(std::string(p.name) + "/0" + p.what);
        double theirs = rate(std::string(p.name) + "/1" + p.what);
        if (ours <= 0 || theirs <= 0) {
            continue;
        }
        bool copy = p.what[1] == '\0';
        bool alone = std::strcmp(p.what, "/1/") == 0;
        std::string depth = copy ? ""
                                 : std::string(", in flight ") +
                                       std::string(p.what + 1, p.what + std::strlen(p.what) - 1);
        char what[160];
        std::snprintf(what, sizeof what, "  %s%s: %.0f / %.0f %s", p.name, depth.c_str(),
                      copy ? ours / 1e6 : ours, copy ? theirs / 1e6 : theirs,
                      copy ? "MB/s" : "IOPS");
        bench::print_ratio(what, ours / theirs, p.goal);
        // The most the export could reach: one request alone waits for its device
        // requests and for all that nbdkit and the client do around them (the memory
        // plugin's whole request); requests that overlap, and a copy's, still pass one
        // at a time through the device.
        double device = rate(p.device) * (copy ? BLOCK : 1);
        if (device > 0) {
            double bound = alone ? 1 / (1 / device + 1 / theirs) : std::min(device, theirs);
            std::snprintf(what, sizeof what,
                          "    bound by the device requests alone (%s %.0f %s) / the memory "
                          "plugin",
                          p.device, copy ? device / 1e6 : device, copy ? "MB/s" : "IOPS");
            bench::print_ratio(what, bound / theirs);
            bench::print_ratio("    the export / that bound", ours / bound);
        }
        double other = rate(std::string(p.name) + "/2" + p.what);
        if (other > 0) {
            std::snprintf(what, sizeof what, "    the export / %s: %.0f / %.0f IOPS",
                          std::getenv(OTHER_PLUGIN_ENV), ours, other);
            bench::print_ratio(what, ours / other);
        }
    }
    return 0;
}
