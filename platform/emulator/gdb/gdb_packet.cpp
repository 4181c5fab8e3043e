#include "gdb/gdb_packet.h"

namespace emulator::gdb {
namespace {

constexpr char START = '$';
constexpr char END = '#';
constexpr char ESCAPE = '}';
constexpr char INTERRUPT = 0x03;
constexpr char ESCAPE_XOR = 0x20;
constexpr std::size_t CHECKSUM_DIGITS = 2;
// An escaped payload is at most twice its size.
constexpr std::size_t MAX_FRAME = 1 + 2 * MAX_PAYLOAD + 1 + CHECKSUM_DIGITS;

bool needs_escape(char c) { return c == START || c == END || c == ESCAPE || c == '*'; }

}  // namespace

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void PacketReader::feed(std::string_view bytes) { buffer_.append(bytes); }

std::optional<Input> PacketReader::next() {
    {
        std::size_t start = 0;
        while (start < buffer_.size() && buffer_[start] != START && buffer_[start] != INTERRUPT) {
            ++start;
        }
        buffer_.erase(0, start);
        if (buffer_.empty()) {
            return std::nullopt;
        }
        if (buffer_[0] == INTERRUPT) {
            buffer_.erase(0, 1);
            return Input{Input::Kind::interrupt, {}};
        }
        // A packet: up to its end mark and checksum, or a new start that cuts it short.
        std::size_t end = 1;
        while (end < buffer_.size() && buffer_[end] != END && buffer_[end] != START) {
            ++end;
        }
        if (end < buffer_.size() && buffer_[end] == START) {
            buffer_.erase(0, end);
            return Input{Input::Kind::bad_packet, {}};
        }
        if (end + CHECKSUM_DIGITS >= buffer_.size()) {
            if (buffer_.size() >= MAX_FRAME) {
                buffer_.clear();
                return Input{Input::Kind::bad_packet, {}};
            }
            return std::nullopt;  // the rest is still to come
        }
        unsigned sum = 0;
        std::string payload;
        bool fits = true;
        for (std::size_t i = 1; i < end; ++i) {
            sum += static_cast<unsigned char>(buffer_[i]);
            if (buffer_[i] == ESCAPE && i + 1 < end) {
                ++i;
                sum += static_cast<unsigned char>(buffer_[i]);
                payload += static_cast<char>(buffer_[i] ^ ESCAPE_XOR);
            } else {
                payload += buffer_[i];
            }
            fits = fits && payload.size() <= MAX_PAYLOAD;
        }
        int high = hex_digit(buffer_[end + 1]);
        int low = hex_digit(buffer_[end + 2]);
        buffer_.erase(0, end + 1 + CHECKSUM_DIGITS);
        if (!fits || high < 0 || low < 0 ||
            static_cast<unsigned>(high << 4 | low) != (sum & 0xFF)) {
            return Input{Input::Kind::bad_packet, {}};
        }
        return Input{Input::Kind::packet, std::move(payload)};
    }
}

std::string frame(std::string_view payload) {
    std::string out(1, START);
    unsigned sum = 0;
    for (char c : payload) {
        if (needs_escape(c)) {
            out += ESCAPE;
            sum += static_cast<unsigned char>(ESCAPE);
            c = static_cast<char>(c ^ ESCAPE_XOR);
        }
        out += c;
        sum += static_cast<unsigned char>(c);
    }
    static const char digits[] = "0123456789abcdef";
    out += END;
    out += digits[(sum >> 4) & 0xF];
    out += digits[sum & 0xF];
    return out;
}

}  // namespace emulator::gdb
