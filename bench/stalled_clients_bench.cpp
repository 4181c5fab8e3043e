// rdclient as a user runs it beside clients that do not receive: `rdclient size` latency
// and the rate of a 1 MiB `rdclient read` with 0, 4 and 64 stalled clients (each a reply
// port of no room with one read outstanding, never received), the conditions taken in
// turn in each round, medians, and each beside the figure with none.
//
// --flood SECONDS: a task sends reads for that long from a reply port that fills and never
// receives, while rdclient writes and reads back; prints the driver's resident memory
// before, at most and after, how long each rdclient took beside the same without the
// flood, and whether every byte read back was the one written.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "rd_driver/kept_replies.h"
#include "support/process.h"

namespace {

using namespace kernlib;
using Clock = std::chrono::steady_clock;

constexpr W REQUEST_SIZE = __builtin_offsetof(rd::device_request, body.data);
constexpr int ROUNDS = 5;
constexpr int SIZE_RUNS = 3;  // per round and condition
constexpr int CONDITIONS[] = {0, 4, 64};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "stalled_clients_bench: %s\n", what);
    std::exit(1);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// rd_driver once it has announced its port, its debug console kept.
struct Driver {
    Driver()
        : process(support::Launch{.argv = {RD_DRIVER_PROGRAM}}),
          port(std::stoi(process.wait_for_err_line("  receive port is "))) {}

    support::Process process;
    ID port;
};

// rdclient with these arguments and input; its output, or exits on a failure.
std::string rdclient(const std::vector<std::string>& args, const std::string& input = "") {
    support::Launch launch{.argv = {RDCLIENT_PROGRAM}, .input = input};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    support::Result result = support::run(launch);
    if (result.status != 0) {
        std::fprintf(stderr, "%s", result.err.c_str());
        fail("rdclient failed");
    }
    return result.out;
}

// Reply ports of no room in this task, each with one read outstanding that it never
// receives.
std::vector<ID> stall(ID driver, int count) {
    std::vector<ID> ports;
    for (int i = 0; i < count; ++i) {
        ID port = get_port(0, rd::RD_REPLY_SIZE);
        if (port <= 0) {
            fail("no port for a stalled client");
        }
        rd::device_request request = {};
        request.reply_port = port;
        request.command = rd::RD_READ;
        request.body.handle = i;
        request.body.length = rd::RD_DATA_MAX;
        if (snd_mbf(driver, REQUEST_SIZE, &request) != E_OK) {
            fail("a stalled client's request was not taken");
        }
        ports.push_back(port);
    }
    return ports;
}

// Deletes the ports, and waits out the driver's retries, which find them gone: a port id
// taken again before the driver has tried it would get a reply kept for the old one.
void release(const std::vector<ID>& ports) {
    for (ID port : ports) {
        del_mbf(port);
    }
    if (!ports.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

struct Figures {
    std::vector<double> size_ms;
    std::vector<double> read_ms;
};

void compare_stalled(const Driver& driver) {
    Figures figures[std::size(CONDITIONS)];
    for (int round = 0; round < ROUNDS; ++round) {
        for (std::size_t c = 0; c < std::size(CONDITIONS); ++c) {
            std::vector<ID> stalled = stall(driver.port, CONDITIONS[c]);
            for (int i = 0; i < SIZE_RUNS; ++i) {
                Clock::time_point start = Clock::now();
                if (rdclient({"size"}) != "2097152\n") {
                    fail("rdclient size answered wrong");
                }
                figures[c].size_ms.push_back(ms_since(start));
            }
            Clock::time_point start = Clock::now();
            if (rdclient({"read", "0", "1M"}).size() != 1u << 20) {
                fail("rdclient read answered short");
            }
            figures[c].read_ms.push_back(ms_since(start));
            release(stalled);
        }
    }
    std::printf("%-16s %20s %22s %12s\n", "stalled clients", "rdclient size (ms)",
                "1 MiB rdclient read (ms)", "MiB/s");
    for (std::size_t c = 0; c < std::size(CONDITIONS); ++c) {
        double read = median(figures[c].read_ms);
        std::printf("%-16d %20.2f %22.2f %12.1f\n", CONDITIONS[c], median(figures[c].size_ms), read,
                    1000.0 / read);
    }
    std::printf("\nmedians of %d rounds against none stalled, in the same run:\n", ROUNDS);
    for (std::size_t c = 1; c < std::size(CONDITIONS); ++c) {
        std::string n = std::to_string(CONDITIONS[c]);
        bench::print_ratio("  rdclient size latency, " + n + " stalled",
                           median(figures[c].size_ms) / median(figures[0].size_ms), "about 1.00");
        bench::print_ratio("  1 MiB read rate, " + n + " stalled",
                           median(figures[0].read_ms) / median(figures[c].read_ms), "about 1.00");
    }
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// A task of its own that sends reads for `seconds` and never receives; its reply port
// holds 64 KiB.
pid_t start_flooder(ID driver, int seconds) {
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ID port = host_kernel::connect_task() > 0 ? get_port(65536, rd::RD_REPLY_SIZE) : 0;
    if (port <= 0) {
        _exit(1);
    }
    rd::device_request request = {};
    request.reply_port = port;
    request.command = rd::RD_READ;
    request.body.length = rd::RD_DATA_MAX;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        ++request.body.handle;
        if (snd_mbf(driver, REQUEST_SIZE, &request) != E_OK) {
            _exit(2);
        }
    }
    // Keeps its port, and so its kept replies, until the test has looked.
    pause();
    _exit(0);
}

// One well-behaved client's turn: a write of 64 KiB and the same read back. Its time, and
// whether the bytes came back.
bool client_turn(int turn, double* ms) {
    std::string data(65536, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(turn) * 7) >> 3);
    }
    std::string offset = std::to_string((turn % 16) * 65536);
    Clock::time_point start = Clock::now();
    rdclient({"write", offset}, data);
    bool same = rdclient({"read", offset, "64K"}) == data;
    *ms = ms_since(start);
    return same;
}

void flood(Driver& driver, int seconds) {
    std::vector<double> quiet_ms;
    bool all_right = true;
    // Every turn's offset once, so that the disk pages they touch are resident before.
    for (int turn = 0; turn < 16; ++turn) {
        double ms = 0;
        all_right = client_turn(turn, &ms) && all_right;
        quiet_ms.push_back(ms);
    }
    long before = resident_kib(driver.process.pid());
    pid_t flooder = start_flooder(driver.port, seconds);
    std::vector<double> flood_ms;
    long most = before;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    int turns = 0;
    while (Clock::now() < end) {
        double ms = 0;
        all_right = client_turn(turns++, &ms) && all_right;
        flood_ms.push_back(ms);
        most = std::max(most, resident_kib(driver.process.pid()));
    }
    long after = resident_kib(driver.process.pid());
    kill(flooder, SIGKILL);
    waitpid(flooder, nullptr, 0);
    const std::string& console = driver.process.err();
    int notes = 0;
    for (std::size_t at = console.find("rd: "); at != std::string::npos;
         at = console.find("rd: ", at + 1)) {
        ++notes;
    }
    std::printf(
        "flooder for %d s: the driver's resident memory %ld KiB before, at most %ld, "
        "%ld at the end\n",
        seconds, before, most, after);
    std::printf("the driver keeps at most %d replies for one port (%d KiB), %d in all (%d KiB)\n",
                rd::RD_KEPT_PER_PORT, rd::RD_KEPT_PER_PORT * rd::RD_REPLY_SIZE / 1024,
                rd::RD_KEPT_MAX, rd::RD_KEPT_MAX * rd::RD_REPLY_SIZE / 1024);
    std::printf("well-behaved client: %d turns of a 64 KiB write and read back, %s\n", turns,
                all_right ? "every byte as written" : "SOME BYTES WRONG");
    std::printf("driver's console notes of dropped replies: %d\n", notes);
    bench::print_ratio("turn time with the flooder against without, medians",
                       median(flood_ms) / median(quiet_ms));
}

}  // namespace

int main(int argc, char** argv) {
    int flood_seconds = 0;
    if (argc == 3 && std::strcmp(argv[1], "--flood") == 0) {
        flood_seconds = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: stalled_clients_bench [--flood SECONDS]\n");
        return 2;
    }
    bench::PrivateKernel kernel;
    if (!kernel.start("stalled_clients_bench")) {
        return 1;
    }
    try {
        Driver driver;
        if (flood_seconds > 0) {
            flood(driver, flood_seconds);
        } else {
            compare_stalled(driver);
        }
    } catch (const support::Failure& failure) {
        fail(failure.what());
    }
    return 0;
}
