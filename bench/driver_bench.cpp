// The driver's own cost per request: 1 KiB reads and writes fed from memory through doit,
// with a kernel that only takes the replies (also while replies to 64 other ports are
// kept), beside the least that such a reply needs
// (clearing 1060 bytes and copying 1024) done by the host C library in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform_gate.h"
#include "ratio_reporter.h"
#include "rd_driver/kept_replies.h"
#include "rd_driver/rd_driver.h"

namespace {

using kernlib::W;

constexpr W DISK_SIZE = 64 * 1024;
constexpr W OFFSET = 4096;

constexpr kernlib::ID CLIENT_PORT = 200;

// Takes every reply to the client's port; other ports (the stalled clients') have no room.
int take_reply(int, int* args) {
    benchmark::DoNotOptimize(args);
    return args[0] == CLIENT_PORT ? 0 : kernlib::E_TMOUT;
}

// Called through volatile pointers so that the compiler cannot merge or trim them.
void* (*volatile host_memset)(void*, int, size_t) = std::memset;
void* (*volatile host_memcpy)(void*, const void*, size_t) = std::memcpy;

struct Setup {
    std::vector<char> disk = std::vector<char>(DISK_SIZE, 'd');
    Setup() {
        rd::ramdisk = static_cast<W>(reinterpret_cast<uintptr_t>(disk.data()));
        rd::rd_size = DISK_SIZE;
        platform::install_kernel_backend(take_reply);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

struct Request {
    alignas(W) char bytes[rd::RD_REPLY_SIZE] = {};
    W size;
    rd::device_request* get() { return reinterpret_cast<rd::device_request*>(bytes); }
};

Request make_request(W command, W offset) {
    Request r;
    rd::device_request* q = r.get();
    q->reply_port = CLIENT_PORT;
    q->command = command;
    q->body.handle = 1;
    q->body.offset = offset;
    q->body.length = rd::RD_DATA_MAX;
    std::memset(q->body.data, 'w', sizeof(q->body.data));
    r.size = command == rd::RD_WRITE ? rd::RD_REQUEST_MAX : 28;
    return r;
}

void BM_Baseline(benchmark::State& state) {
    Setup& s = setup();
    alignas(W) char reply[rd::RD_REPLY_SIZE];
    for (auto _ : state) {
        host_memset(reply, 0, sizeof(reply));
        host_memcpy(reply + 36, s.disk.data() + OFFSET, rd::RD_DATA_MAX);
        benchmark::DoNotOptimize(reply);
        benchmark::ClobberMemory();
    }
}

void run_requests(benchmark::State& state, W command, W offset) {
    setup();
    Request r = make_request(command, offset);
    for (auto _ : state) {
        rd::doit(r.get(), r.size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * rd::RD_DATA_MAX);
}

void BM_Read1K(benchmark::State& state) { run_requests(state, rd::RD_READ, OFFSET); }

// The same while replies to 64 other ports are kept: each reply looks for its port among
// theirs.
void BM_Read1KBeside64Kept(benchmark::State& state) {
    setup();
    for (W port = 300; port < 364; ++port) {
        Request stalled = make_request(rd::RD_READ, OFFSET);
        stalled.get()->reply_port = port;
        rd::doit(stalled.get(), stalled.size);
    }
    if (rd::replies_kept() != 64) {
        state.SkipWithError("the stalled clients' replies were not kept");
    }
    run_requests(state, rd::RD_READ, OFFSET);
    rd::init_replies();
}
void BM_Write1K(benchmark::State& state) { run_requests(state, rd::RD_WRITE, OFFSET); }
void BM_Read1KOddOffset(benchmark::State& state) { run_requests(state, rd::RD_READ, OFFSET + 1); }
void BM_Write1KOddOffset(benchmark::State& state) { run_requests(state, rd::RD_WRITE, OFFSET + 1); }

BENCHMARK(BM_Baseline);
BENCHMARK(BM_Read1K);
BENCHMARK(BM_Read1KBeside64Kept);
BENCHMARK(BM_Write1K);
BENCHMARK(BM_Read1KOddOffset);
BENCHMARK(BM_Write1KOddOffset);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string baseline = "BM_Baseline";
    if (reporter.figure(baseline, bench::Figure::cpu_time) <= 0) {
        return 0;
    }
    std::printf(
        "\nprocessor time per request against %s, memset of 1060 bytes + memcpy of 1024 "
        "bytes:\n",
        baseline.c_str());
    for (const std::string& name : reporter.names()) {
        if (name != baseline) {
            bool read = name.rfind("BM_Read", 0) == 0;
            bench::print_ratio("  " + name, reporter.ratio(name, baseline, bench::Figure::cpu_time),
                               read ? "at most 2.00" : nullptr);
        }
    }
    return 0;
}
