// libFuzzer target: the bytes that i386run --gdb reads from its socket, through the
// packet framing and the request parser. Checked: no payload is longer than the limit
// and the reader holds no more than a packet's worth; every packet framed again reads
// back as the same payload; a memory write carries exactly its length of bytes; what the
// parser decoded from hex encodes back to hex that decodes the same.
//
// Input: one byte, the size of the pieces the rest is fed in (1 to 16), then the bytes.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "gdb/gdb_command.h"
#include "gdb/gdb_packet.h"
#include "input_reader.h"

namespace {

using emulator::gdb::Command;
using emulator::gdb::Input;
using emulator::gdb::MAX_PAYLOAD;
using emulator::gdb::PacketReader;

constexpr std::size_t MAX_PIECE = 16;
// A whole escaped frame: '$', twice the payload, '#' and two digits.
constexpr std::size_t MAX_HELD = 2 * MAX_PAYLOAD + 4;

void check_command(const std::string& payload) {
    Command c = emulator::gdb::parse_command(payload);
    if (c.kind == Command::Kind::write_memory) {
        FUZZ_CHECK(c.bytes.size() == c.length, "%zu bytes for length %u", c.bytes.size(), c.length);
    }
    if (c.kind == Command::Kind::resume) {
        FUZZ_CHECK(c.signal >= 0 && c.signal <= 0xFF, "signal %d", c.signal);
    }
    if (!c.bytes.empty() && c.kind != Command::Kind::read_features) {
        std::optional<std::string> again =
            emulator::gdb::hex_decode(emulator::gdb::hex_encode(c.bytes));
        FUZZ_CHECK(again && *again == c.bytes, "hex of %zu bytes does not read back",
                   c.bytes.size());
    }
}

void check_round_trip(const std::string& payload) {
    PacketReader reader;
    reader.feed(emulator::gdb::frame(payload));
    std::optional<Input> again = reader.next();
    FUZZ_CHECK(again && again->kind == Input::Kind::packet && again->payload == payload,
               "a frame of %zu bytes does not read back", payload.size());
    FUZZ_CHECK(reader.pending() == 0, "%zu bytes left after one frame", reader.pending());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::InputReader in(data, size);
    std::size_t piece = 1 + in.byte() % MAX_PIECE;
    PacketReader reader;
    while (!in.empty()) {
        char bytes[MAX_PIECE];
        std::size_t got = in.bytes(bytes, piece);
        reader.feed({bytes, got});
        while (std::optional<Input> input = reader.next()) {
            FUZZ_CHECK(input->payload.size() <= MAX_PAYLOAD, "a payload of %zu bytes",
                       input->payload.size());
            if (input->kind == Input::Kind::packet) {
                check_command(input->payload);
                check_round_trip(input->payload);
            }
        }
        FUZZ_CHECK(reader.pending() <= MAX_HELD, "%zu bytes held", reader.pending());
    }
    return 0;
}
