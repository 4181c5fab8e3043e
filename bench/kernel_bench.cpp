// Request/reply round trips of 1 KiB messages from one task through the host kernel to
// another and back, beside a direct Unix-socket ping-pong of the same size between two
// processes, measured in the same run; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_kernel/client.h"
#include "host_kernel/control.h"
#include "host_kernel/socket_dir.h"
#include "kernlib/message_port.h"
#include "kernlib/sys_message.h"

extern char** environ;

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

BENCHMARK(BM_DirectSeqpacket)->UseRealTime();
BENCHMARK(BM_DirectStream)->UseRealTime();
BENCHMARK(BM_KernelRoundTrip)->Arg(0)->Arg(4096)->UseRealTime();

// Keeps the round trips per second of every benchmark for the ratios: the median when
// the run was repeated, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end() || run.error_occurred) {
                continue;
            }
            std::string name = run.run_name.str();
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && medians_.count(name) == 0)) {
                rates[name] = rate->second.value;
            }
            if (median) {
                medians_.insert(name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> rates;

  private:
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);

    // A private kernel for the run.
    char pattern[] = "/tmp/kernel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        fail("mkdtemp");
    }
    std::string dir = std::string(pattern) + "/k";
    setenv(host_kernel::DIR_ENV, dir.c_str(), 1);
    setenv(host_kernel::PROGRAM_ENV, HOST_KERNEL_PROGRAM, 1);
    unsetenv(host_kernel::TRACE_ENV);
    if (host_kernel::connect_task() <= 0) {  // starts the kernel on demand
        return 1;
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    host_kernel::disconnect_task();
    host_kernel::Paths paths;
    std::string error;
    if (host_kernel::prepare_dir(dir, paths, error)) {
        host_kernel::stop_kernel(paths, 10000);
    }
    std::string remove = std::string("rm -rf ") + pattern;
    if (std::system(remove.c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", pattern);
    }

    for (const char* kernel :
         {"BM_KernelRoundTrip/0/real_time", "BM_KernelRoundTrip/4096/real_time"}) {
        for (const char* direct : {"BM_DirectSeqpacket/real_time", "BM_DirectStream/real_time"}) {
            if (reporter.rates.count(kernel) != 0 && reporter.rates.count(direct) != 0) {
                std::printf("%s / %s: %.2f (goal: at least 0.50)\n", kernel, direct,
                            reporter.rates[kernel] / reporter.rates[direct]);
            }
        }
    }
    return 0;
}
