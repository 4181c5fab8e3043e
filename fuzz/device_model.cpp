#include "device_model.h"

#include <cstring>

#include "kernlib/types.h"

namespace fuzzing {
namespace {

// Request fields, by offset.
constexpr size_t REQUEST_REPLY_PORT = 0;
constexpr size_t REQUEST_COMMAND = 4;
constexpr size_t REQUEST_HANDLE = 16;
constexpr size_t REQUEST_OFFSET = 20;
constexpr size_t REQUEST_LENGTH = 24;
constexpr size_t REQUEST_DATA = 28;
constexpr size_t REQUEST_MAX = REQUEST_DATA + 1024;  // a write of a whole data area

// Reply fields, by offset; the open reply has the disk size before its error words.
constexpr size_t REPLY_HANDLE = 16;
constexpr size_t REPLY_WORD_20 = 20;
constexpr size_t REPLY_WORD_24 = 24;
constexpr size_t REPLY_WORD_28 = 28;
constexpr size_t READ_DONE_LENGTH = 32;
constexpr size_t READ_DATA = 36;
constexpr size_t WRITE_DONE_LENGTH = 28;

constexpr int64_t DATA_MAX = 1024;

enum Command : uint32_t { OPEN, CLOSE, READ, WRITE, CONTROL };

int32_t word_at(const uint8_t* message, size_t offset) {
    int32_t w;
    std::memcpy(&w, message + offset, sizeof(w));
    return w;
}

void put_word(ModelAnswer& answer, size_t offset, int64_t value) {
    int32_t w = static_cast<int32_t>(value);
    std::memcpy(answer.reply.data() + offset, &w, sizeof(w));
}

// done_length of a transfer, in 64 bits so that offset + length cannot wrap. A transfer
// that reaches the end of the disk or passes it is cut to the end (a negative answer
// for an offset past it), as the protocol says. Where it is silent the driver has
// chosen: a negative offset moves nothing and answers 0, and no more than one data
// area moves.
int64_t done_length(int64_t offset, int64_t length, int64_t disk_size) {
    if (offset < 0) {
        return 0;
    }
    int64_t len = offset + length >= disk_size ? disk_size - offset : length;
    return len > DATA_MAX ? DATA_MAX : len;
}

}  // namespace

ModelAnswer model_request(const uint8_t* received, size_t size, int32_t receive_port,
                          std::vector<uint8_t>& disk) {
    ModelAnswer answer;
    // The driver's choice for a message shorter than its fields: what did not arrive
    // reads as zeros, and the request is answered like any other.
    std::array<uint8_t, REQUEST_MAX> whole{};
    std::memcpy(whole.data(), received, size < REQUEST_MAX ? size : REQUEST_MAX);
    const uint8_t* message = whole.data();
    // A reply to the driver's own port would block it for ever: dropped.
    if (word_at(message, REQUEST_REPLY_PORT) == receive_port) {
        return answer;
    }
    uint32_t command = static_cast<uint32_t>(word_at(message, REQUEST_COMMAND));
    if (command > CONTROL) {
        return answer;
    }

    answer.replies = true;
    answer.reply_port = word_at(message, REQUEST_REPLY_PORT);
    put_word(answer, REPLY_HANDLE, word_at(message, REQUEST_HANDLE));
    int64_t disk_size = static_cast<int64_t>(disk.size());
    switch (command) {
        case OPEN:
            put_word(answer, REPLY_WORD_20, disk_size);
            put_word(answer, REPLY_WORD_24, kernlib::E_OK);
            put_word(answer, REPLY_WORD_28, kernlib::E_OK);
            break;
        case CLOSE:
            put_word(answer, REPLY_WORD_20, kernlib::E_OK);
            put_word(answer, REPLY_WORD_24, kernlib::E_OK);
            break;
        case CONTROL:
            put_word(answer, REPLY_WORD_20, kernlib::E_NOSPT);
            put_word(answer, REPLY_WORD_24, kernlib::E_NOSPT);
            break;
        case READ: {
            // The error words and the reserved word stay 0.
            int64_t offset = word_at(message, REQUEST_OFFSET);
            int64_t len = done_length(offset, word_at(message, REQUEST_LENGTH), disk_size);
            if (len > 0) {
                std::memcpy(answer.reply.data() + READ_DATA, disk.data() + offset,
                            static_cast<size_t>(len));
            }
            put_word(answer, READ_DONE_LENGTH, len);
            break;
        }
        case WRITE: {
            // The error words stay 0. The driver's choice for a write that carries fewer data bytes
            // than its length: only the bytes that came are stored.
            int64_t offset = word_at(message, REQUEST_OFFSET);
            int64_t length = word_at(message, REQUEST_LENGTH);
            int64_t arrived = size > REQUEST_DATA ? static_cast<int64_t>(size - REQUEST_DATA) : 0;
            int64_t len = done_length(offset, length < arrived ? length : arrived, disk_size);
            if (len > 0) {
                std::memcpy(disk.data() + offset, message + REQUEST_DATA, static_cast<size_t>(len));
                answer.stored_at = static_cast<size_t>(offset);
                answer.stored = static_cast<size_t>(len);
            }
            put_word(answer, WRITE_DONE_LENGTH, len);
            break;
        }
    }
    return answer;
}

}  // namespace fuzzing
