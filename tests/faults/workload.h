// The random reads and writes of the load test, the same in the client processes that
// make them and in the test that keeps the model of the disk: each client has a region of
// its own that only it writes, and all of them read a shared region that nobody writes,
// so the model is exact whatever order the driver serves the clients in.
#pragma once

#include <random>
#include <string>

#include "rd_driver/device_request.h"
#include "rd_driver/rd_driver.h"

namespace load {

using rd::W;

constexpr int CLIENTS = 4;
constexpr W DISK = rd::RD_DEFAULT_SIZE;  // the driver started without a size
constexpr W SHARED = 512 * 1024;         // [0, SHARED): read by every client, written by none
constexpr W REGION = (DISK - SHARED) / CLIENTS;  // each client's own, after the shared one
static_assert(SHARED + CLIENTS * REGION == DISK, "the last region ends at the disk's end");

constexpr W region_start(int client) { return SHARED + client * REGION; }

struct Op {
    bool write;
    W offset;
    W length;            // 1 to RD_DATA_MAX
    unsigned data_seed;  // a write's bytes: bytes(length, data_seed)
};

// The operations of one client, in order, from a seed that the test and the client share.
class Plan {
  public:
    Plan(int client, unsigned seed);
    Op next();

  private:
    int client_;
    std::mt19937 random_;
};

// Bytes that no two seeds give alike.
std::string bytes(std::size_t size, unsigned seed);

// What the disk holds before the clients start: loaded by the test, known to the clients.
std::string image(unsigned seed);

// A client process's arguments, CLIENT COUNT SEED IMAGE_SEED, with the image they name.
struct ClientArguments {
    int client;
    long count;
    unsigned seed;
    std::string model;
};
// False, after the usage on stderr, unless argv holds exactly those four.
bool client_arguments(int argc, char** argv, const char* program, ClientArguments* out);

// A client's report of the first reply or byte that its model did not expect; returns 1,
// the clients' status for a mismatch.
int mismatch(long done, const Op& op, const char* what, long detail);

}  // namespace load
