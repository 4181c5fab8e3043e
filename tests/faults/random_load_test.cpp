// 100,000 random reads and writes from four client processes at once against one driver,
// every read checked by its client against the model as it comes, and the whole disk
// compared with the model at the end: clients with one request at a time, and clients
// with several in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ramdisk.h"
#include "ramdisk_client/request_window.h"
#include "workload.h"

namespace {

constexpr long OPERATIONS = 100000;
constexpr long EACH = OPERATIONS / load::CLIENTS;
static_assert(EACH * load::CLIENTS == OPERATIONS);
constexpr unsigned SEED = 10;
constexpr unsigned IMAGE_SEED = 77;
// Far beyond what the load takes on two cores; a client still running then is killed.
constexpr int LOAD_TIMEOUT_MS = 100000;

// Runs the plans of the load's clients, each in a process of the program, and compares
// the disk with the model at the end. What each client printed last, in order.
std::vector<std::string> run_load(const char* program) {
    support::KernelDir kernel;
    kernel.start();
    e2e::Driver driver(kernel, {});
    support::TempDir files;
    std::string model = load::image(IMAGE_SEED);
    support::Result loaded = e2e::rdclient(kernel, {"load", files.write_file("image", model)});
    EXPECT_EQ(loaded.status, 0) << loaded.err;

    auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<support::Process>> clients;
    for (int i = 0; i < load::CLIENTS; ++i) {
        support::Launch launch;
        launch.argv = {program, std::to_string(i), std::to_string(EACH), std::to_string(SEED),
                       std::to_string(IMAGE_SEED)};
        launch.env = kernel.env();
        clients.push_back(std::make_unique<support::Process>(launch));
    }
    std::vector<std::string> printed;
    for (int i = 0; i < load::CLIENTS; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        auto left = LOAD_TIMEOUT_MS - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count();
        EXPECT_EQ(clients[i]->wait(static_cast<int>(std::max<long long>(left, 1))), 0)
            << clients[i]->out() << clients[i]->err();
        printed.push_back(clients[i]->out());
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%ld operations from %d clients in %.2f s\n", OPERATIONS, load::CLIENTS, seconds);
    testing::Test::RecordProperty("seconds", std::to_string(seconds));

    // The writes of every client, in its own order, on the model.
    for (int i = 0; i < load::CLIENTS; ++i) {
        load::Plan plan(i, SEED);
        for (long n = 0; n < EACH; ++n) {
            load::Op op = plan.next();
            if (op.write) {
                model.replace(static_cast<std::size_t>(op.offset),
                              static_cast<std::size_t>(op.length),
                              load::bytes(static_cast<std::size_t>(op.length), op.data_seed));
            }
        }
    }
    support::Result dump = e2e::rdclient(kernel, {"dump"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out.size(), model.size());
    std::size_t at = 0;
    while (at < model.size() && at < dump.out.size() && dump.out[at] == model[at]) {
        ++at;
    }
    EXPECT_EQ(at, model.size()) << "the disk differs from the model first at offset " << at;
    return printed;
}

TEST(RandomLoad, FourClientsReadAndWriteAtOnceAndTheDiskMatchesTheModel) {
    for (const std::string& out : run_load(LOAD_CLIENT_PROGRAM)) {
        EXPECT_EQ(out, "done " + std::to_string(EACH) + "\n");
    }
}

// Each client with a window of requests in flight, served in turn with the others'.
TEST(RandomLoad, FourPipelinedClientsKeepTheirWindowsFullAndTheDiskMatchesTheModel) {
    for (const std::string& out : run_load(PIPELINED_CLIENT_PROGRAM)) {
        EXPECT_EQ(out, "done " + std::to_string(EACH) + ", window " +
                           std::to_string(ramdisk_client::WINDOW_MAX) + "\n");
    }
}

}  // namespace
