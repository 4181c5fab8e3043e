/*
 * Makes the load's operations and data from seeds alone, so that processes which share no memory
 * arrive at the same bytes and offsets. Plan::next yields an operation that carries a data seed,
 * bytes turns that seed into the written data, and image uses bytes for the whole disk.
 */
#include "workload.h"

#include <cstdio>
#include <cstdlib>

namespace load {

Plan::Plan(int client, unsigned seed) : client_(client), random_(seed * 1000003u + client) {}

// Takes four numbers from the generator in a fixed order: kind, length, offset, data seed. A read
// draws a data seed too. Reordering the draws changes the whole plan after them.
Op Plan::next() {
    auto below = [this](W n) { return static_cast<W>(random_() % static_cast<unsigned>(n)); };
    Op op;
    W kind = below(8);
    op.write = kind < 4;      // 4 in 8 a write of its own region,
    bool shared = kind >= 6;  // 2 in 8 a read of it, 2 in 8 a read of the shared one
    op.length = 1 + below(rd::RD_DATA_MAX);
    W start = shared ? 0 : region_start(client_);
    W size = shared ? SHARED : REGION;
    // With length 100 in the shared region there are 524288 - 100 + 1 = 524189 starts, so the last
    // one, 524188, ends exactly on the region's last byte.
    op.offset = start + below(size - op.length + 1);
    op.data_seed = static_cast<unsigned>(random_());
    return op;
}

std::string bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    // Each word gives four bytes, lowest first, whatever the machine's byte order. For size 6 the
    // second word gives only two.
    for (std::size_t i = 0; i < size; i += 4) {
        unsigned word = random();
        for (std::size_t j = 0; j < 4 && i + j < size; ++j) {
            out[i + j] = static_cast<char>(word >> (8 * j));
        }
    }
    return out;
}

std::string image(unsigned seed) { return bytes(static_cast<std::size_t>(DISK), seed); }

bool client_arguments(int argc, char** argv, const char* program, ClientArguments* out) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s CLIENT COUNT SEED IMAGE_SEED\n", program);
        return false;
    }
    out->client = std::atoi(argv[1]);
    out->count = std::atol(argv[2]);
    out->seed = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    out->model = image(static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
    return true;
}

int mismatch(long done, const Op& op, const char* what, long detail) {
    std::printf("mismatch at operation %ld (%s of %d bytes at %d): %s %ld\n", done,
                op.write ? "write" : "read", op.length, op.offset, what, detail);
    return 1;
}

}  // namespace load
