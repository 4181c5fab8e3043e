// Several clients of one driver at once: every client has a request in flight in every
// round, each gets only its own replies, and every byte read, and in the end every byte
// of the disk, matches a model of the disk.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ramdisk.h"
#include "rd_driver/rd_driver.h"

namespace {

using e2e::RawClient;
using e2e::Reply;
using e2e::Request;
using e2e::W;

constexpr int CLIENTS = 4;
constexpr int ROUNDS = 400;
constexpr W DISK = rd::RD_DEFAULT_SIZE;
constexpr W REGION = DISK / CLIENTS;  // each client's own part, so order does not matter

// The expected data is taken from the model when the request is planned, because later rounds
// change the model. It stays empty for a write.
struct Planned {
    Request request;
    std::string expected;  // a read's data
};

TEST(SeveralClients, EachGetsItsOwnRepliesAndTheDiskMatchesTheModel) {
    support::KernelDir kernel;
    kernel.start();
    e2e::Driver driver(kernel, {});
    support::TempDir files;

    // The whole disk gets known bytes first, so a read of a place that no client has written yet
    // can be compared too.
    std::string model = e2e::pattern(static_cast<std::size_t>(DISK), 1);
    support::Result load = e2e::rdclient(kernel, {"load", files.write_file("image", model)});
    ASSERT_EQ(load.status, 0) << load.err;

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<RawClient>(kernel));
    }
    W port = clients[0]->find_driver();
    ASSERT_EQ(port, driver.announced_port());

    // The fixed seed gives the same requests in each run; how the clients' requests interleave is
    // left to the system.
    std::mt19937 random(2);
    auto below = [&random](W n) { return static_cast<W>(random() % static_cast<unsigned>(n)); };
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<Planned> planned;
        for (int i = 0; i < CLIENTS; ++i) {
            W length = 1 + below(rd::RD_DATA_MAX);
            // The last start still leaves room for the length. Client 2 with length 100 starts at
            // most at 1048576 + 524188, so its last byte is 1572863 and client 3's part begins at
            // 1572864.
            W offset = i * REGION + below(REGION - length + 1);
            // Unique over the whole run while there are fewer than 100000 rounds: client 0 ends at
            // 100399 and client 1 begins at 200000. A late reply from an earlier round is noticed
            // as surely as another client's.
            W handle = (i + 1) * 100000 + round;
            auto at = static_cast<std::size_t>(offset);
            auto count = static_cast<std::size_t>(length);
            if (random() % 2 == 0) {
                std::string data = e2e::pattern(count, static_cast<unsigned>(handle));
                // The model may change before the driver has written, since no other request of
                // this round touches the client's part.
                model.replace(at, count, data);
                planned.push_back({Request(rd::RD_WRITE, handle, offset, length, data), ""});
            } else {
                planned.push_back(
                    {Request(rd::RD_READ, handle, offset, length), model.substr(at, count)});
            }
            clients[i]->queue_send(port, planned.back().request);
            clients[i]->queue_receive();
        }
        // Results are awaited in a second loop, after all clients have queued both calls. Waiting
        // in the first loop would put the requests one after another.
        for (int i = 0; i < CLIENTS; ++i) {
            const Request& request = planned[i].request;
            SCOPED_TRACE("round " + std::to_string(round) + ", client " + std::to_string(i));
            ASSERT_EQ(clients[i]->send_result(), 0);
            Reply r = clients[i]->received();
            ASSERT_EQ(r.result, 0);
            ASSERT_EQ(r.size, rd::RD_REPLY_SIZE);
            ASSERT_EQ(r.reply.status.handle, request.handle) << "another client's reply";
            EXPECT_EQ(r.reply.status.error, 0);
            EXPECT_EQ(r.reply.status.error_detail, 0);
            if (request.command == rd::RD_READ) {
                ASSERT_EQ(r.reply.read.done_length, request.length);
                std::string data(r.reply.read.data, sizeof r.reply.read.data);
                ASSERT_TRUE(data.substr(0, planned[i].expected.size()) == planned[i].expected);
                // The bytes past the data read must be zero. For a full read the search starts at
                // the string's end and finds nothing, which passes.
                ASSERT_EQ(data.find_first_not_of('\0', planned[i].expected.size()),
                          std::string::npos);
            } else {
                ASSERT_EQ(r.reply.write.done_length, request.length);
            }
        }
    }

    support::Result dump = e2e::rdclient(kernel, {"dump"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    ASSERT_EQ(dump.out.size(), model.size());
    // Compares byte by byte to name the first offset that differs instead of printing two images
    // of 2 MiB.
    for (std::size_t at = 0; at < model.size(); ++at) {
        ASSERT_EQ(dump.out[at], model[at]) << "first difference at offset " << at;
    }
}

}  // namespace
