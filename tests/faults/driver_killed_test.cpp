// The driver killed (SIGKILL) while clients wait on it, and started again: every waiting
// rdclient ends with a message that says what happened, the kernel stays up, and the new
// driver registers its port and serves.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ramdisk.h"
#include "watch.h"

namespace {

using e2e::Driver;
using e2e::W;
using support::Process;

const std::string NOT_TAKEN =
    "rdclient: driver.ramdisk ended before it took the request (kernel error -81)\n";
const std::string PORT_GONE =
    "rdclient: driver.ramdisk ended before it took the request (kernel error -52)\n";
const std::string NOT_ANSWERED =
    "rdclient: driver.ramdisk ended before it answered; whether it carried out the last "
    "request is not known\n";

support::Launch rdclient(const support::KernelDir& kernel, const std::vector<std::string>& args) {
    support::Launch launch;
    launch.argv = {RDCLIENT_PROGRAM};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = kernel.env();
    return launch;
}

// The new driver is registered, serves, and the kernel is the one from before.
void expect_new_driver_serves(const support::KernelDir& kernel, Driver& driver, int kernel_before) {
    EXPECT_EQ(faults::kernel_pid(kernel), kernel_before);
    EXPECT_EQ(kernel.kernel_processes(), 1);
    EXPECT_EQ(driver.console().find("ram disk driver start (size = 2048 KB)\n"), 0u);
    int task = faults::task_id(kernel, driver.process().pid());
    EXPECT_NE(kernel.status().find("\"driver.ramdisk\" -> port " +
                                   std::to_string(driver.announced_port()) + ", by task " +
                                   std::to_string(task) + " (rd_driver)"),
              std::string::npos)
        << kernel.status();
    support::TempDir files;
    std::string bytes = e2e::pattern(3000, 11);
    support::Result write =
        e2e::rdclient(kernel, {"write", "5000", files.write_file("bytes", bytes)});
    EXPECT_EQ(write.status, 0) << write.err;
    support::Result read = e2e::rdclient(kernel, {"read", "5000", "3000"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(read.out == bytes);
    support::Result size = e2e::rdclient(kernel, {"size"});
    EXPECT_EQ(size.out, "2097152\n") << size.err;
}

struct Restart {
    const char* name;
    bool at_once;  // else only after the clients have ended
};

void PrintTo(const Restart& r, std::ostream* os) { *os << r.name; }

class DriverKilled : public ::testing::TestWithParam<Restart> {};

TEST_P(DriverKilled, WaitingClientsGetAClearErrorAndTheNewDriverServes) {
    support::KernelDir kernel;
    kernel.start();
    int kernel_before = faults::kernel_pid(kernel);
    auto first = std::make_unique<Driver>(kernel, std::vector<std::string>{});
    const std::string port = std::to_string(first->announced_port());
    faults::wait_until_receiving(kernel, *first);
    support::TempDir files;
    std::string input = files.write_file("input", e2e::pattern(1500, 3));

    // Stopped, the driver lives but takes nothing more: the first request to come is in
    // its hands, the others wait for it to be taken.
    ASSERT_EQ(kill(first->process().pid(), SIGSTOP), 0);
    std::vector<std::unique_ptr<Process>> clients;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"size"}, {"read", "0", "2000"}, {"write", "0", input}}) {
        clients.push_back(std::make_unique<Process>(rdclient(kernel, args)));
    }
    const std::string sending = "waits snd_mbf on mbf " + port + ",";
    faults::wait_until(
        kernel,
        [&] {
            int senders = 0;
            int others = 0;
            for (auto& c : clients) {
                std::string line = faults::task_line(kernel, c->pid());
                bool is_sending = line.find(sending) != std::string::npos;
                senders += is_sending ? 1 : 0;
                others += !is_sending && line.find(" waits ") != std::string::npos ? 1 : 0;
            }
            return senders == 2 && others == 1;
        },
        "two clients waiting to send and one waiting for its reply");

    pid_t first_pid = first->process().pid();
    first->process().kill_now();
    std::unique_ptr<Driver> second;
    if (GetParam().at_once) {
        second = std::make_unique<Driver>(kernel, std::vector<std::string>{});
    }
    std::string messages;
    for (auto& c : clients) {
        EXPECT_EQ(c->wait(), 1) << c->err();
        EXPECT_EQ(c->out(), "");
        messages += c->err();
    }
    EXPECT_EQ(faults::lines_with(messages, NOT_TAKEN.substr(0, NOT_TAKEN.size() - 1)), 2)
        << messages;
    EXPECT_EQ(faults::lines_with(messages, NOT_ANSWERED.substr(0, NOT_ANSWERED.size() - 1)), 1)
        << messages;
    EXPECT_EQ(messages.size(), 2 * NOT_TAKEN.size() + NOT_ANSWERED.size()) << messages;
    EXPECT_EQ(faults::task_line(kernel, first_pid), "");

    if (!GetParam().at_once) {
        support::Result none = e2e::rdclient(kernel, {"size"});
        EXPECT_EQ(none.status, 1);
        EXPECT_NE(none.err.find("rdclient: cannot find driver.ramdisk"), std::string::npos)
            << none.err;
        second = std::make_unique<Driver>(kernel, std::vector<std::string>{});
    }
    expect_new_driver_serves(kernel, *second, kernel_before);
}

const Restart restarts[] = {
    {"StartedAgainAtOnce", true},
    {"StartedAgainAfterTheClientsEnded", false},
};

INSTANTIATE_TEST_SUITE_P(Faults, DriverKilled, ::testing::ValuesIn(restarts),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DriverKilledUnderLoad, ADumpInProgressEndsWithAClearErrorAndTheNewDriverServes) {
    support::KernelDir kernel;
    kernel.start();
    int kernel_before = faults::kernel_pid(kernel);
    // 32 MiB, so that the dump is far from its end at its first progress line.
    auto first = std::make_unique<Driver>(kernel, std::vector<std::string>{"32768"});
    Process dump(rdclient(kernel, {"--progress", "dump"}));
    dump.wait_for_err("rdclient: 4194304 of 33554432 bytes\n");
    first->process().kill_now();
    // Its next request finds the port gone, waits until it goes, or is in the driver's
    // hands. (A new driver is started only afterwards: one that got the same port id at
    // once would take the dump's next request and answer it from its own disk.)
    EXPECT_EQ(dump.wait(), 1) << dump.err();
    std::string err = dump.err();
    EXPECT_TRUE(err.ends_with(NOT_TAKEN) || err.ends_with(PORT_GONE) || err.ends_with(NOT_ANSWERED))
        << err;
    Driver second(kernel, {});
    // Whole blocks of the empty disk up to where the driver went, and not to its end.
    const std::string& out = dump.out();
    EXPECT_GE(out.size(), 4194304u);
    EXPECT_LT(out.size(), 33554432u);
    EXPECT_EQ(out.size() % 1024, 0u);
    EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
    expect_new_driver_serves(kernel, second, kernel_before);
}

// The owner's reply port in the kernel's status: how many messages it holds, or -1.
int messages_held(const support::KernelDir& kernel, int task) {
    std::istringstream lines(kernel.status());
    std::string line;
    std::string owner = "owner task " + std::to_string(task) + " (";
    while (std::getline(lines, line)) {
        std::size_t in = line.find(" messages, ");
        if (line.starts_with("  mbf ") && line.find(owner) != std::string::npos &&
            in != std::string::npos) {
            std::size_t from = line.rfind(' ', in - 1) + 1;
            return std::stoi(line.substr(from, in - from));
        }
    }
    return -1;
}

TEST(DriverKilledUnderLoad, ADumpWithRequestsInFlightDeliversTheAnsweredOnesFirst) {
    support::KernelDir kernel;
    kernel.start();
    auto first = std::make_unique<Driver>(kernel, std::vector<std::string>{"16384"});
    const std::string port = std::to_string(first->announced_port());
    support::TempDir files;
    const std::string image = e2e::pattern(16 << 20, 13);
    support::Result loaded = e2e::rdclient(kernel, {"load", files.write_file("image", image)});
    ASSERT_EQ(loaded.status, 0) << loaded.err;

    Process dump(rdclient(kernel, {"--progress", "dump"}));
    dump.wait_for_err("rdclient: 4194304 of 16777216 bytes\n");
    // Stopped between two requests: the dump waits to send its next one, with the
    // replies that came before it still in its port and one request in the driver's hands
    // (answered or not).
    ASSERT_EQ(kill(first->process().pid(), SIGSTOP), 0);
    int task = faults::task_id(kernel, dump.pid());
    int held = -1;
    faults::wait_until(
        kernel,
        [&] {
            held = messages_held(kernel, task);
            return faults::task_line(kernel, dump.pid())
                           .find("waits snd_mbf on mbf " + port + ",") != std::string::npos &&
                   held >= 1;
        },
        "the dump waiting to send with replies in its port");
    RecordProperty("replies_held", held);
    first->process().kill_now();
    EXPECT_EQ(dump.wait(), 1) << dump.err();
    std::string err = dump.err();
    EXPECT_TRUE(err.ends_with(NOT_ANSWERED) || err.ends_with(NOT_TAKEN)) << err;
    // Every reply that had come reached the output, in order.
    const std::string& out = dump.out();
    EXPECT_GE(out.size(), 4194304u + static_cast<std::size_t>(held) * 1024) << held;
    EXPECT_LT(out.size(), image.size());
    EXPECT_EQ(out.size() % 1024, 0u);
    EXPECT_TRUE(out == image.substr(0, out.size()));
}

}  // namespace
