// libFuzzer target: the driver's dispatcher fed arbitrary received messages of 0 to 1060
// bytes on disks of a few sizes, checked against the protocol model. The disk and each
// receive buffer are heap blocks of exactly their size (a buffer holds a whole request,
// or the message if that is longer), so AddressSanitizer reports any access outside
// them; the reply is the driver's own stack buffer, read whole when it is sent.
//
// Input: one set-up byte (disk size; whether the sends succeed, fail or time out; the
// receive port, 0 or 100), then up to 16 messages, each a 16-bit little-endian length
// (taken modulo 1061) and that many bytes, cut short at the end of the input.
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "device_model.h"
#include "fuzz_check.h"
#include "input_reader.h"
#include "kernlib/service_calls.h"
#include "platform_gate.h"
#include "rd_driver/kept_replies.h"
#include "rd_driver/rd_driver.h"

namespace {

using fuzzing::InputReader;
using fuzzing::MODEL_REPLY_SIZE;
using fuzzing::ModelAnswer;

constexpr int32_t DISK_SIZES[] = {0, 1, 1000, 4096, 1 << 20};
constexpr size_t DISK_SIZE_CHOICES = sizeof(DISK_SIZES) / sizeof(DISK_SIZES[0]);
constexpr size_t MESSAGE_MAX = 1060;
constexpr int MESSAGES_PER_INPUT = 16;

struct SentReply {
    int32_t port;
    std::vector<uint8_t> bytes;
};

std::vector<SentReply> sent;
int32_t send_result = kernlib::E_OK;

// The dispatcher's business with the kernel is sending replies, without waiting, and
// noting the first that was dropped.
int kernel(int number, int* args) {
    if (number == kernlib::fn::dbg_puts) {
        return kernlib::E_OK;
    }
    FUZZ_CHECK(number == kernlib::fn::psnd_mbf, "the dispatcher made kernel call %d", number);
    int32_t size = args[1];
    FUZZ_CHECK(size == static_cast<int32_t>(MODEL_REPLY_SIZE), "a reply of %d bytes was sent",
               size);
    const uint8_t* reply =
        reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(static_cast<uint32_t>(args[2])));
    sent.push_back({args[0], std::vector<uint8_t>(reply, reply + size)});
    return send_result;
}

// Bytes that differ from one position to the next, so a copy from or to the wrong place
// shows; made once for the largest disk.
const std::vector<uint8_t>& disk_pattern() {
    static const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> bytes(static_cast<size_t>(DISK_SIZES[DISK_SIZE_CHOICES - 1]));
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>((static_cast<uint32_t>(i) * 2654435761u) >> 24);
        }
        return bytes;
    }();
    return pattern;
}

// A disk in a heap block of exactly its size, so that an access past either end is an
// AddressSanitizer finding, with its model beside it. Made once per size and put back to
// the pattern after each input, which costs far less than a new megabyte every time.
struct Disk {
    explicit Disk(size_t disk_size)
        : size(disk_size),
          bytes(new uint8_t[disk_size]),
          model(disk_pattern().begin(), disk_pattern().begin() + static_cast<long>(disk_size)) {
        std::memcpy(bytes.get(), disk_pattern().data(), size);
    }

    void restore(size_t at, size_t count) {
        std::memcpy(bytes.get() + at, disk_pattern().data() + at, count);
        std::memcpy(model.data() + at, disk_pattern().data() + at, count);
    }

    size_t size;
    std::unique_ptr<uint8_t[]> bytes;
    std::vector<uint8_t> model;
};

Disk& disk_of_size(size_t choice) {
    static std::unique_ptr<Disk> disks[DISK_SIZE_CHOICES];
    if (!disks[choice]) {
        disks[choice] = std::make_unique<Disk>(static_cast<size_t>(DISK_SIZES[choice]));
    }
    return *disks[choice];
}

// The first offset at which two blocks differ, or -1.
long first_difference(const uint8_t* a, const uint8_t* b, size_t size) {
    if (size == 0 || std::memcmp(a, b, size) == 0) {
        return -1;
    }
    size_t i = 0;
    while (a[i] == b[i]) {
        ++i;
    }
    return static_cast<long>(i);
}

void check_answer(const ModelAnswer& expected, int message_number) {
    FUZZ_CHECK(sent.size() == (expected.replies ? 1u : 0u),
               "message %d: %zu replies sent, %d expected", message_number, sent.size(),
               expected.replies ? 1 : 0);
    if (!expected.replies) {
        return;
    }
    const SentReply& reply = sent.front();
    FUZZ_CHECK(reply.port == expected.reply_port, "message %d: reply sent to port %d, not %d",
               message_number, reply.port, expected.reply_port);
    long at = first_difference(reply.bytes.data(), expected.reply.data(), MODEL_REPLY_SIZE);
    FUZZ_CHECK(at < 0, "message %d: reply byte %ld is %u, expected %u", message_number, at,
               reply.bytes[at], expected.reply[at]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::install_kernel_backend(kernel);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    uint8_t setup = input.byte();
    // A failing send, or one that found no room, changes nothing else.
    constexpr int32_t SEND_RESULTS[] = {kernlib::E_OK, kernlib::E_DLT, kernlib::E_TMOUT};
    send_result = SEND_RESULTS[(setup / DISK_SIZE_CHOICES) % 3];
    rd::recvport = (setup / DISK_SIZE_CHOICES / 3) % 2 == 0 ? 0 : 100;

    Disk& disk = disk_of_size(setup % DISK_SIZE_CHOICES);
    rd::ramdisk = kernlib::address_word(disk.bytes.get());
    rd::rd_size = static_cast<kernlib::W>(disk.size);

    std::vector<std::pair<size_t, size_t>> stored;  // put back when the input is done
    for (int m = 0; m < MESSAGES_PER_INPUT && !input.empty(); ++m) {
        size_t low = input.byte();
        size_t wanted = (low | static_cast<size_t>(input.byte()) << 8) % (MESSAGE_MAX + 1);
        size_t length = wanted < input.remaining() ? wanted : input.remaining();
        // The driver's receive buffer: the message, then bytes an earlier one left, which
        // the driver must clear rather than read.
        size_t block = length > sizeof(rd::device_request) ? length : sizeof(rd::device_request);
        std::unique_ptr<uint8_t[]> message(new uint8_t[block]);
        input.bytes(message.get(), length);
        std::memset(message.get() + length, 0xEE, block - length);

        // The model first: the dispatcher may rewrite the request it is given.
        ModelAnswer expected =
            fuzzing::model_request(message.get(), length, rd::recvport, disk.model);
        if (expected.stored > 0) {
            stored.emplace_back(expected.stored_at, expected.stored);
        }
        sent.clear();
        rd::doit(reinterpret_cast<rd::device_request*>(message.get()),
                 static_cast<kernlib::W>(length));
        check_answer(expected, m);
        // A reply kept for want of room would be tried again with the next one's.
        rd::init_replies();
        long at = first_difference(disk.bytes.get(), disk.model.data(), disk.size);
        FUZZ_CHECK(at < 0, "message %d: disk byte %ld is %u, expected %u", m, at,
                   disk.bytes[static_cast<size_t>(at)], disk.model[static_cast<size_t>(at)]);
    }
    for (const auto& [at, count] : stored) {
        disk.restore(at, count);
    }
    return 0;
}
