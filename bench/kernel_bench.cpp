// Request/reply round trips of 1 KiB messages from one task through the host kernel to
// another and back, beside a direct Unix-socket ping-pong of the same size between two
// processes, measured in the same run; then the same round trip on a second kernel with
// spinning off on every side (so only the futexes and doorbells carry it). The ratios are
// printed at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_kernel/client.h"
#include "host_kernel/spin.h"
#include "kernlib/message_port.h"
#include "kernlib/sys_message.h"
#include "private_kernel.h"
#include "ratio_reporter.h"

namespace {

using namespace kernlib;

constexpr int MESSAGE = 1024;
constexpr ID CALLER_PORT = 200;
constexpr ID SERVER_PORT = 201;

void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

void read_exactly(int fd, char* buf, std::size_t size) {
    while (size > 0) {
        ssize_t n = read(fd, buf, size);
        if (n <= 0) {
            _exit(0);  // the other side has finished
        }
        buf += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The same exchange without a kernel: the echo process answers every message at once.
void direct_ping_pong(benchmark::State& state, int type) {
    int pair[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) {
        fail("socketpair");
    }
    pid_t echo = fork();
    if (echo == 0) {
        close(pair[0]);
        char buf[MESSAGE];
        for (;;) {
            read_exactly(pair[1], buf, sizeof buf);
            if (write(pair[1], buf, sizeof buf) != MESSAGE) {
                _exit(0);
            }
        }
    }
    close(pair[1]);
    char buf[MESSAGE] = {};
    for (auto _ : state) {
        if (write(pair[0], buf, sizeof buf) != MESSAGE) {
            fail("write");
        }
        read_exactly(pair[0], buf, sizeof buf);
    }
    close(pair[0]);
    waitpid(echo, nullptr, 0);
    state.SetItemsProcessed(state.iterations());
}

void BM_DirectSeqpacket(benchmark::State& state) { direct_ping_pong(state, SOCK_SEQPACKET); }
void BM_DirectStream(benchmark::State& state) { direct_ping_pong(state, SOCK_STREAM); }

// The caller sends to the server's port and waits on its own; the server task, another
// process, receives and sends the message back. Both ports have buffer size range(0).
void BM_KernelRoundTrip(benchmark::State& state) {
    W bufsz = static_cast<W>(state.range(0));
    mbf_packet packet = {0, 0, bufsz, MESSAGE};
    if (cre_mbf(CALLER_PORT, &packet) != E_OK) {
        fail("cre_mbf");
    }
    int ready[2];
    if (pipe(ready) != 0) {
        fail("pipe");
    }
    pid_t server = fork();
    if (server == 0) {
        close(ready[0]);
        if (host_kernel::connect_task() <= 0 || cre_mbf(SERVER_PORT, &packet) != E_OK) {
            _exit(1);
        }
        if (write(ready[1], "r", 1) != 1) {
            _exit(1);
        }
        char buf[MESSAGE];
        for (;;) {
            W size = 0;
            if (rcv_mbf(buf, &size, SERVER_PORT) != E_OK ||
                snd_mbf(CALLER_PORT, size, buf) != E_OK) {
                _exit(0);
            }
        }
    }
    close(ready[1]);
    char answer = 0;
    if (read(ready[0], &answer, 1) != 1) {
        fail("the server task did not start");
    }
    close(ready[0]);
    char message[MESSAGE] = {};
    char buf[MESSAGE];
    for (auto _ : state) {
        W size = 0;
        if (snd_mbf(SERVER_PORT, MESSAGE, message) != E_OK ||
            rcv_mbf(buf, &size, CALLER_PORT) != E_OK || size != MESSAGE) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    del_mbf(CALLER_PORT);
    state.SetItemsProcessed(state.iterations());
}

void BM_KernelRoundTripNoSpin(benchmark::State& state) { BM_KernelRoundTrip(state); }

BENCHMARK(BM_DirectSeqpacket)->UseRealTime();
BENCHMARK(BM_DirectStream)->UseRealTime();
BENCHMARK(BM_KernelRoundTrip)->Arg(0)->Arg(4096)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    bench::initialize(argc, argv, 5);
    bench::PrivateKernel kernel;
    if (!kernel.start("kernel_bench")) {
        return 1;
    }
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    kernel.stop();

    // A kernel and tasks that never spin: this process starts it with the variables set,
    // and the server task inherits them.
    setenv(host_kernel::KERNEL_SPIN_ENV, "0", 1);
    setenv(host_kernel::TASK_SPIN_ENV, "0", 1);
    if (!kernel.start("kernel_bench")) {
        return 1;
    }
    benchmark::RegisterBenchmark("BM_KernelRoundTripNoSpin", BM_KernelRoundTripNoSpin)
        ->Arg(0)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks(&reporter, "BM_KernelRoundTripNoSpin");
    kernel.stop();
    unsetenv(host_kernel::KERNEL_SPIN_ENV);
    unsetenv(host_kernel::TASK_SPIN_ENV);

    for (const char* trip :
         {"BM_KernelRoundTrip/0/real_time", "BM_KernelRoundTrip/4096/real_time"}) {
        for (const char* direct : {"BM_DirectSeqpacket/real_time", "BM_DirectStream/real_time"}) {
            bench::print_ratio(std::string(trip) + " / " + direct,
                               reporter.ratio(trip, direct, bench::Figure::rate), "at least 0.50");
        }
    }
    bench::print_ratio(
        "round trips per second, BM_KernelRoundTripNoSpin/0 (futexes and doorbells only) / "
        "BM_DirectSeqpacket",
        reporter.ratio("BM_KernelRoundTripNoSpin/0/real_time", "BM_DirectSeqpacket/real_time",
                       bench::Figure::rate),
        "at least 1.00");
    return 0;
}
