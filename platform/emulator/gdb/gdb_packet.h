// The framing of gdb's remote protocol: "$payload#cc", cc the payload's checksum in two
// hex digits, with '}' escaping the bytes that the framing uses; '+' and '-' acknowledge
// a packet; 0x03 between packets asks the running program to stop. The bytes come from a
// socket: anything may arrive, in pieces of any size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace emulator::gdb {

// The largest payload taken or sent. A longer packet is read to its end and answered as
// too long, whatever its length; only its checksum is kept meanwhile.
constexpr std::size_t MAX_PAYLOAD = 16384;

struct Input {
    enum class Kind {
        packet,      // payload, checksum right and escapes undone
        interrupt,   // 0x03
        bad_packet,  // wrong checksum, or cut short by another '$': answer '-'
        too_long,    // checksum right, payload longer than MAX_PAYLOAD (and dropped)
    };
    Kind kind;
    std::string payload;
};

class PacketReader {
  public:
    void feed(std::string_view bytes);
    // The next whole input, or nothing until more bytes come. Acknowledgements and bytes
    // outside a packet are skipped.
    std::optional<Input> next();
    // Bytes held that make no input yet; never more than a packet's worth.
    std::size_t pending() const { return buffer_.size(); }

  private:
    // The end of a packet too long to hold: its bytes summed and dropped as they come.
    std::optional<Input> skip_too_long();

    std::string buffer_;
    bool skipping_ = false;
    unsigned skipped_sum_ = 0;
};

// "$" payload "#" checksum, with '$', '#', '}' and '*' escaped.
std::string frame(std::string_view payload);

// The value of a hex digit, either case; -1 for any other character.
int hex_digit(char c);

}  // namespace emulator::gdb
