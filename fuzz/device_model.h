// A model of the RAM disk's protocol, written from the message tables and apart from the
// driver's code: what the driver must answer to one received message, and what its disk
// must hold afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzing {

constexpr size_t MODEL_REPLY_SIZE = 1060;

struct ModelAnswer {
    bool replies = false;
    int32_t reply_port = 0;
    std::array<uint8_t, MODEL_REPLY_SIZE> reply{};
    size_t stored_at = 0;  // a write: where its bytes went on the disk, and how many
    size_t stored = 0;
};

// Applies the message of `size` bytes, received on receive_port, to `disk` as the driver
// must, and returns the answer expected of it.
ModelAnswer model_request(const uint8_t* message, size_t size, int32_t receive_port,
                          std::vector<uint8_t>& disk);

}  // namespace fuzzing
