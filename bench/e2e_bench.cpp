// Round trips of a 1 KiB read as a client of the RAM disk makes them: a read request
// through the host kernel to rd_driver (a process of its own) and the reply back. Beside
// it, in the same run: what a Linux user would do instead, pread of 1 KiB from a file in
// /dev/shm; the kernel's own task-to-task round trip with the same message sizes, to an
// echo task instead of the driver; and the practical limit of a round trip between two
// processes here, a ping-pong of 1060 bytes through shared memory with both sides
// spinning. The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel/client.h"
#include "kernlib/message_port.h"
#include "kernlib/port_manager.h"
#include "kernlib/sys_message.h"
#include "private_kernel.h"
#include "ratio_reporter.h"
#include "rd_driver/device_request.h"

namespace {

using namespace kernlib;

constexpr W BLOCK = rd::RD_DATA_MAX;
constexpr W OFFSET = 4096;
constexpr W REQUEST_SIZE = __builtin_offsetof(rd::device_request, body.data);

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "e2e_bench: %s\n", what);
    std::exit(1);
}

ID driver_port = 0;

// The driver, found under its name once it has registered.
pid_t start_driver() {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);  // its debug console
        execl(RD_DRIVER_PROGRAM, RD_DRIVER_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (find_port("driver.ramdisk", &driver_port) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            fail("the driver did not register");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid;
}

rd::device_request read_request(ID reply_port) {
    rd::device_request request = {};
    request.reply_port = reply_port;
    request.command = rd::RD_READ;
    request.body.handle = 1;
    request.body.offset = OFFSET;
    request.body.length = BLOCK;
    return request;
}

// The reply port of a client with one request at a time: room for one whole reply.
ID reply_port() {
    ID port = get_port(rd::RD_REPLY_SIZE, rd::RD_REPLY_SIZE);
    if (port <= 0) {
        fail("no reply port");
    }
    return port;
}

void BM_DriverRead1K(benchmark::State& state) {
    ID port = reply_port();
    rd::device_request request = read_request(port);
    rd::device_reply reply;
    for (auto _ : state) {
        W size = 0;
        if (snd_mbf(driver_port, REQUEST_SIZE, &request) != E_OK ||
            rcv_mbf(&reply, &size, port) != E_OK || size != rd::RD_REPLY_SIZE ||
            reply.read.done_length != BLOCK) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    del_mbf(port);
    state.SetItemsProcessed(state.iterations());
}

void BM_PreadDevShm1K(benchmark::State& state) {
    char path[] = "/dev/shm/e2e-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        fail("no file in /dev/shm");
    }
    unlink(path);
    std::vector<char> disk(rd::RD_DATA_MAX * 2048, 'd');
    if (write(fd, disk.data(), disk.size()) != static_cast<ssize_t>(disk.size())) {
        fail("cannot fill the file in /dev/shm");
    }
    char buf[BLOCK];
    for (auto _ : state) {
        if (pread(fd, buf, sizeof buf, OFFSET) != BLOCK) {
            state.SkipWithError("pread failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}

// The same messages to an echo task: a port of buffer size 0 as the driver's, 28 bytes
// there and 1060 bytes back, so that only the driver's own work is missing.
void BM_KernelRoundTrip(benchmark::State& state) {
    ID port = reply_port();
    int ready[2];
    if (pipe(ready) != 0) {
        fail("pipe");
    }
    pid_t echo = fork();
    if (echo == 0) {
        close(ready[0]);
        ID server = host_kernel::connect_task() > 0 ? get_port(0, rd::RD_REPLY_SIZE) : 0;
        if (server <= 0 || write(ready[1], &server, sizeof server) != sizeof server) {
            _exit(1);
        }
        rd::device_request request;
        rd::device_reply answer = {};
        for (;;) {
            W size = 0;
            if (rcv_mbf(&request, &size, server) != E_OK ||
                snd_mbf(request.reply_port, rd::RD_REPLY_SIZE, &answer) != E_OK) {
                _exit(0);
            }
        }
    }
    close(ready[1]);
    ID server = 0;
    if (read(ready[0], &server, sizeof server) != sizeof server) {
        fail("the echo task did not start");
    }
    close(ready[0]);
    rd::device_request request = read_request(port);
    rd::device_reply reply;
    for (auto _ : state) {
        W size = 0;
        if (snd_mbf(server, REQUEST_SIZE, &request) != E_OK ||
            rcv_mbf(&reply, &size, port) != E_OK || size != rd::RD_REPLY_SIZE) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
    del_mbf(port);
    state.SetItemsProcessed(state.iterations());
}

// Two processes, one shared page pair, both spinning: the request's 28 bytes there and the
// reply's 1060 back, copied in and out as the kernel path copies them.
struct alignas(64) PingPong {
    alignas(64) std::atomic<unsigned> ping;
    alignas(64) std::atomic<unsigned> pong;
    alignas(64) char request[REQUEST_SIZE];
    alignas(64) char reply[rd::RD_REPLY_SIZE];
};

void BM_SpinPingPong1060(benchmark::State& state) {
    void* shared =
        mmap(nullptr, sizeof(PingPong), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        fail("mmap");
    }
    auto* pp = new (shared) PingPong();
    constexpr unsigned END = ~0u;
    pid_t echo = fork();
    if (echo == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char request[REQUEST_SIZE];
        char reply[rd::RD_REPLY_SIZE] = {};
        unsigned seen = 0;
        for (;;) {
            unsigned now = pp->ping.load(std::memory_order_acquire);
            if (now == seen) {
                __builtin_ia32_pause();
                continue;
            }
            if (now == END) {
                _exit(0);
            }
            seen = now;
            std::memcpy(request, pp->request, sizeof request);
            reply[0] = request[0];
            std::memcpy(pp->reply, reply, sizeof reply);
            pp->pong.store(now, std::memory_order_release);
        }
    }
    char request[REQUEST_SIZE] = {};
    char reply[rd::RD_REPLY_SIZE];
    unsigned sequence = 0;
    for (auto _ : state) {
        ++sequence;
        std::memcpy(pp->request, request, sizeof request);
        pp->ping.store(sequence, std::memory_order_release);
        while (pp->pong.load(std::memory_order_acquire) != sequence) {
            __builtin_ia32_pause();
        }
        std::memcpy(reply, pp->reply, sizeof reply);
        benchmark::DoNotOptimize(reply);
    }
    pp->ping.store(END, std::memory_order_release);
    waitpid(echo, nullptr, 0);
    munmap(shared, sizeof(PingPong));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DriverRead1K)->UseRealTime();
BENCHMARK(BM_SpinPingPong1060)->UseRealTime();
BENCHMARK(BM_PreadDevShm1K)->UseRealTime();
BENCHMARK(BM_KernelRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    bench::initialize(argc, argv, 5);

    bench::PrivateKernel kernel;
    if (!kernel.start("e2e_bench")) {
        return 1;
    }
    pid_t driver = start_driver();

    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    kill(driver, SIGKILL);
    waitpid(driver, nullptr, 0);
    kernel.stop();

    const std::string driver_read = "BM_DriverRead1K/real_time";
    const std::string shm_read = "BM_PreadDevShm1K/real_time";
    const std::string kernel_trip = "BM_KernelRoundTrip/real_time";
    struct {
        const std::string& a;
        const std::string& b;
        const char* what;
    } ratios[] = {
        {driver_read, shm_read, "a read from the RAM disk / pread from /dev/shm"},
        {driver_read, kernel_trip, "a read from the RAM disk / the kernel's round trip"},
        {kernel_trip, shm_read, "the kernel's round trip / pread from /dev/shm"},
    };
    for (const auto& r : ratios) {
        bench::print_ratio(std::string("round trips per second, ") + r.what,
                           reporter.ratio(r.a, r.b, bench::Figure::rate), nullptr, 3);
    }
    // Time per round trip, so that the goal reads as "at most".
    bench::print_ratio(
        "time per round trip, a read from the RAM disk / a spinning shared-memory ping-pong",
        reporter.ratio(driver_read, "BM_SpinPingPong1060/real_time", bench::Figure::real_time),
        "at most 2.0 on an idle machine with 4 or more CPUs");
    return 0;
}
