// Round trips of a 1 KiB read as a client of the RAM disk makes them: a read request
// through the host kernel to rd_driver (a process of its own) and the reply back. Beside
// it, in the same run and the same condition: the fair limit of that shape, a relay of
// the same bytes through three processes (client, middle, server) in shared memory, once
// spinning and once on futexes alone. The conditions are made here: an idle machine, a
// busy loop on every CPU, everything pinned to two CPUs. On the idle machine also: pread
// of 1 KiB from /dev/shm, the kernel's own round trip to an echo task, a spinning
// two-process ping-pong, and the aggregate rate of 1, 4, 16 and 64 clients reading at
// once. The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_kernel/client.h"
#include "kernlib/message_port.h"
#include "kernlib/port_manager.h"
#include "kernlib/sys_message.h"
#include "machine_load.h"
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
    while (find_port(rd::RD_PORT_NAME, &driver_port) != 0) {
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

// The fair limit of the read's shape: three processes, client, middle and server, with
// the request's 28 bytes going client to middle to server and the reply's 1060 bytes back
// the same way, each hop through shared memory, copied in and out at every hop as the
// kernel path copies them. The middle stands where the kernel stands. Each side waits
// for its hop either by spinning or on a futex alone (it says that it sleeps, and the
// writer wakes it only then, as the kernel path does).
struct alignas(64) Hop {
    alignas(64) std::atomic<std::uint32_t> sequence;
    std::atomic<std::uint32_t> sleeping;
    char data[rd::RD_REPLY_SIZE];
};

struct Relay {
    Hop to_middle;  // from the client
    Hop to_server;
    Hop from_server;
    Hop to_client;
};

constexpr std::uint32_t RELAY_END = ~0u;

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, nullptr, nullptr,
                   0);
}

void post(Hop& hop, std::uint32_t sequence, bool spin) {
    hop.sequence.store(sequence, std::memory_order_seq_cst);
    if (!spin && hop.sleeping.load(std::memory_order_seq_cst) != 0) {
        futex(&hop.sequence, FUTEX_WAKE, 1);
    }
}

// The hop's next sequence number once it differs from `last`.
std::uint32_t await(Hop& hop, std::uint32_t last, bool spin) {
    for (;;) {
        std::uint32_t now = hop.sequence.load(std::memory_order_acquire);
        if (now != last) {
            return now;
        }
        if (spin) {
            __builtin_ia32_pause();
            continue;
        }
        hop.sleeping.store(1, std::memory_order_seq_cst);
        if (hop.sequence.load(std::memory_order_seq_cst) == last) {
            futex(&hop.sequence, FUTEX_WAIT, last);
        }
        hop.sleeping.store(0, std::memory_order_relaxed);
    }
}

pid_t relay_side(Relay& relay, bool spin, bool middle) {
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char request[REQUEST_SIZE];
    char reply[rd::RD_REPLY_SIZE] = {};
    std::uint32_t asked = 0;
    std::uint32_t answered = 0;
    Hop& in = middle ? relay.to_middle : relay.to_server;
    for (;;) {
        asked = await(in, asked, spin);
        if (middle) {
            std::memcpy(request, in.data, sizeof request);
            std::memcpy(relay.to_server.data, request, sizeof request);
            post(relay.to_server, asked, spin);
            if (asked == RELAY_END) {
                _exit(0);
            }
            answered = await(relay.from_server, answered, spin);
            std::memcpy(reply, relay.from_server.data, sizeof reply);
            std::memcpy(relay.to_client.data, reply, sizeof reply);
            post(relay.to_client, answered, spin);
        } else {
            if (asked == RELAY_END) {
                _exit(0);
            }
            std::memcpy(request, in.data, sizeof request);
            reply[0] = request[0];
            std::memcpy(relay.from_server.data, reply, sizeof reply);
            post(relay.from_server, asked, spin);
        }
    }
}

void relay_round_trips(benchmark::State& state, bool spin) {
    void* shared =
        mmap(nullptr, sizeof(Relay), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        fail("mmap");
    }
    auto* relay = new (shared) Relay();
    pid_t server = relay_side(*relay, spin, false);
    pid_t middle = relay_side(*relay, spin, true);
    char request[REQUEST_SIZE] = {};
    char reply[rd::RD_REPLY_SIZE];
    std::uint32_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        std::memcpy(relay->to_middle.data, request, sizeof request);
        post(relay->to_middle, sequence, spin);
        await(relay->to_client, sequence - 1, spin);
        std::memcpy(reply, relay->to_client.data, sizeof reply);
        benchmark::DoNotOptimize(reply);
    }
    post(relay->to_middle, RELAY_END, spin);
    waitpid(middle, nullptr, 0);
    waitpid(server, nullptr, 0);
    munmap(shared, sizeof(Relay));
    state.SetItemsProcessed(state.iterations());
}

void BM_RelaySpin1060(benchmark::State& state) { relay_round_trips(state, true); }
void BM_RelayFutex1060(benchmark::State& state) { relay_round_trips(state, false); }

// Several clients, each a process and task of its own with its own reply port, reading
// 1 KiB from the one driver as fast as they can for the same stretch of time: the
// aggregate rate of reads. The benchmark starts the clients.
constexpr auto CLIENTS_RUN = std::chrono::milliseconds(400);

void BM_ClientsRead1K(benchmark::State& state) {
    int clients = static_cast<int>(state.range(0));
    for (auto _ : state) {
        int go[2];
        int counts[2];
        if (pipe(go) != 0 || pipe(counts) != 0) {
            fail("pipe");
        }
        std::vector<pid_t> pids;
        for (int i = 0; i < clients; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                close(go[1]);
                close(counts[0]);
                long done = -1;
                if (host_kernel::connect_task() > 0) {
                    ID port = reply_port();
                    rd::device_request request = read_request(port);
                    rd::device_reply reply;
                    char start = 0;
                    if (read(go[0], &start, 1) == 0) {  // all start together when it closes
                        done = 0;
                        auto until = std::chrono::steady_clock::now() + CLIENTS_RUN;
                        while (std::chrono::steady_clock::now() < until) {
                            for (int k = 0; k < 16; ++k, ++done) {
                                W size = 0;
                                if (snd_mbf(driver_port, REQUEST_SIZE, &request) != E_OK ||
                                    rcv_mbf(&reply, &size, port) != E_OK) {
                                    _exit(1);
                                }
                            }
                        }
                    }
                }
                if (write(counts[1], &done, sizeof done) != sizeof done) {
                    _exit(1);
                }
                _exit(0);
            }
            pids.push_back(pid);
        }
        close(go[0]);
        close(counts[1]);
        // The clients connect first; the time runs from when they all may start.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 5 * clients));
        auto begun = std::chrono::steady_clock::now();
        close(go[1]);
        long total = 0;
        bool failed = false;
        for (int i = 0; i < clients; ++i) {
            long done = -1;
            if (read(counts[0], &done, sizeof done) != sizeof done || done < 0) {
                failed = true;
            }
            total += done;
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        close(counts[0]);
        for (pid_t pid : pids) {
            waitpid(pid, nullptr, 0);
        }
        if (failed) {
            state.SkipWithError("a client failed");
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["reads_per_second"] = static_cast<double>(total) / seconds;
    }
}

// The conditions, each on a kernel and driver of its own started in it: an idle machine,
// a busy loop on every CPU, and everything pinned to two CPUs.
struct Condition {
    const char* name;
    int pinned_cpus;  // 0: all
    bool busy;
};
constexpr Condition CONDITIONS[] = {
    {"idle", 0, false}, {"busy", 0, true}, {"2cpus", 2, false}, {"1cpu", 1, false}};

std::string named(const Condition& c, const char* what) {
    return std::string(c.name) + "/" + what + "/real_time";
}

// The condition's benchmarks that the command line's filter lets through; the number.
int register_benchmarks(const Condition& c, const std::regex& wanted) {
    int count = 0;
    auto add = [&](const char* what, void (*run)(benchmark::State&), bool manual = false) {
        std::string name = std::string(c.name) + "/" + what;
        if (!std::regex_search(name, wanted)) {
            return static_cast<benchmark::internal::Benchmark*>(nullptr);
        }
        ++count;
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), run);
        return manual ? b->UseManualTime() : b->UseRealTime();
    };
    add("read", BM_DriverRead1K);
    add("relay_spin", BM_RelaySpin1060);
    add("relay_futex", BM_RelayFutex1060);
    if (c.pinned_cpus == 0 && !c.busy) {
        add("ping_pong_spin", BM_SpinPingPong1060);
        add("pread_dev_shm", BM_PreadDevShm1K);
        add("kernel_round_trip", BM_KernelRoundTrip);
        if (auto* clients = add("clients_read", BM_ClientsRead1K, true)) {
            clients->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Iterations(1);
        }
    }
    return count;
}

bool run_condition(const Condition& c, bench::RatioReporter& reporter) {
    if (c.pinned_cpus > 0 && !bench::pin_to_cpus(c.pinned_cpus)) {
        std::printf("%s: not measured, the process may not use %d CPUs\n", c.name, c.pinned_cpus);
        return true;
    }
    std::unique_ptr<bench::BusyLoops> loops;
    if (c.busy) {
        loops = std::make_unique<bench::BusyLoops>();
    }
    bench::PrivateKernel kernel;
    if (!kernel.start("e2e_bench")) {
        return false;
    }
    pid_t driver = start_driver();
    benchmark::RunSpecifiedBenchmarks(&reporter, std::string("^") + c.name + "/");
    kill(driver, SIGKILL);
    waitpid(driver, nullptr, 0);
    kernel.stop();
    loops.reset();
    bench::unpin();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bench::initialize(argc, argv, 5);
    // Each condition runs only what the command line's filter lets through (its kernel,
    // driver and loads are made only then).
    std::string filter = benchmark::GetBenchmarkFilter();
    std::regex wanted(filter.empty() || filter == "all" ? "." : filter);
    bench::RatioReporter reporter;
    for (const Condition& c : CONDITIONS) {
        if (register_benchmarks(c, wanted) > 0 && !run_condition(c, reporter)) {
            return 1;
        }
    }

    const Condition& idle = CONDITIONS[0];
    const std::string driver_read = named(idle, "read");
    const std::string shm_read = named(idle, "pread_dev_shm");
    const std::string kernel_trip = named(idle, "kernel_round_trip");
    struct {
        const std::string& a;
        const std::string& b;
        const char* what;
    } ratios[] = {
        {driver_read, shm_read, "a read from the RAM disk / pread from /dev/shm"},
        {driver_read, kernel_trip, "a read from the RAM disk / the kernel's round trip"},
        {kernel_trip, shm_read, "the kernel's round trip / pread from /dev/shm"},
    };
    std::printf("\nidle:\n");
    for (const auto& r : ratios) {
        bench::print_ratio(std::string("round trips per second, ") + r.what,
                           reporter.ratio(r.a, r.b, bench::Figure::rate), nullptr, 3);
    }
    bench::print_ratio(
        "time per round trip, a read / a spinning two-process ping-pong",
        reporter.ratio(driver_read, named(idle, "ping_pong_spin"), bench::Figure::real_time));

    // A read has the shape of the relay: the fair limit is the faster of its two ways of
    // waiting, in each condition.
    std::printf("\ntime per round trip, a 1 KiB read / the faster relay (spinning, futex):\n");
    for (const Condition& c : CONDITIONS) {
        double read = reporter.figure(named(c, "read"), bench::Figure::real_time);
        double spin = reporter.figure(named(c, "relay_spin"), bench::Figure::real_time);
        double futex = reporter.figure(named(c, "relay_futex"), bench::Figure::real_time);
        double best = spin > 0 && (futex <= 0 || spin < futex) ? spin : futex;
        if (read <= 0 || best <= 0) {
            continue;
        }
        char what[160];
        std::snprintf(what, sizeof what, "  %-6s read %8.2f us, relays %8.2f / %8.2f us", c.name,
                      read / 1000, spin / 1000, futex / 1000);
        bench::print_ratio(what, read / best,
                           c.busy || c.pinned_cpus > 0 ? "at most 1.5" : "at most 1.2");
    }

    std::printf("\naggregate 1 KiB reads per second of several clients:\n");
    auto clients = [&](int n) {
        return reporter.counter(std::string(idle.name) + "/clients_read/" + std::to_string(n) +
                                    "/iterations:1/manual_time",
                                "reads_per_second");
    };
    for (int n : {1, 4, 16, 64}) {
        if (clients(n) > 0) {
            std::printf("  %2d clients: %.0f\n", n, clients(n));
        }
    }
    if (clients(4) > 0) {
        bench::print_ratio("16 clients / 4 clients", clients(16) / clients(4), "at least 1.0");
        bench::print_ratio("64 clients / 4 clients", clients(64) / clients(4), "at least 0.8");
    }
    return 0;
}
