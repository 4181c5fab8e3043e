/*
 * Cuts the byte stream from gdb into packets and interrupts, and wraps answers for the way back.
 * PacketReader gathers whatever feed brings in buffer_, and each call of next removes at most one
 * input from its front, so a caller repeats next until it gives nothing before feeding more. A
 * packet that outgrows the largest frame switches the reader to skipping, where the bytes are
 * summed and dropped until the packet ends.
 */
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

// '*' is no framing mark, but in an answer gdb would take it for run-length encoding.
bool needs_escape(char c) { return c == START || c == END || c == ESCAPE || c == '*'; }

// The two digits after the end mark against sum; false when either is no hex digit.
bool checksum_matches(char high_digit, char low_digit, unsigned sum) {
    int high = hex_digit(high_digit);
    int low = hex_digit(low_digit);
    return high >= 0 && low >= 0 && static_cast<unsigned>(high << 4 | low) == (sum & 0xFF);
}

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

std::optional<Input> PacketReader::skip_too_long() {
    std::size_t end = 0;
    while (end < buffer_.size() && buffer_[end] != END && buffer_[end] != START) {
        // The sum lives in a member because the packet may end many calls later; the bytes counted
        // here are erased below and so are not counted twice.
        skipped_sum_ += static_cast<unsigned char>(buffer_[end]);
        ++end;
    }
    buffer_.erase(0, end);
    if (buffer_.empty()) {
        return std::nullopt;
    }
    // The '$' stays in the buffer: it opens the next packet, which the following call of next
    // reads.
    if (buffer_[0] == START) {
        skipping_ = false;
        return Input{Input::Kind::bad_packet, {}};
    }
    // The '#' and both digits are needed, three bytes. Until then the '#' stays in front, and the
    // loop above stops at it at once on the next call.
    if (buffer_.size() <= CHECKSUM_DIGITS) {
        return std::nullopt;  // the checksum is still to come
    }
    bool matches = checksum_matches(buffer_[1], buffer_[2], skipped_sum_);
    buffer_.erase(0, 1 + CHECKSUM_DIGITS);
    skipping_ = false;
    return Input{matches ? Input::Kind::too_long : Input::Kind::bad_packet, {}};
}

std::optional<Input> PacketReader::next() {
    if (skipping_) {
        return skip_too_long();
    }
    {
        std::size_t start = 0;
        // Only here, between packets, is 0x03 an interrupt; inside a packet it is data, as in an
        // escaped '#'.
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
        // Both digits must be there: "$g#67" has its '#' at index 2 and size 5, and 2 + 2 < 5, so
        // it is whole; "$g#6" waits.
        if (end + CHECKSUM_DIGITS >= buffer_.size()) {
            if (end == buffer_.size() && buffer_.size() >= MAX_FRAME) {
                // Longer than any payload that fits, even escaped: only summed from here.
                skipping_ = true;
                skipped_sum_ = 0;
                // Drops the '$', which is not part of the checksum and would otherwise look like a
                // new start to skip_too_long.
                buffer_.erase(0, 1);
                return skip_too_long();
            }
            return std::nullopt;  // the rest is still to come
        }
        unsigned sum = 0;
        std::string payload;
        bool fits = true;
        for (std::size_t i = 1; i < end; ++i) {
            // The checksum covers the bytes as sent, so the escape mark and the still escaped byte
            // are both added. An escape mark with nothing after it is kept as an ordinary byte.
            sum += static_cast<unsigned char>(buffer_[i]);
            if (buffer_[i] == ESCAPE && i + 1 < end) {
                ++i;
                sum += static_cast<unsigned char>(buffer_[i]);
                payload += static_cast<char>(buffer_[i] ^ ESCAPE_XOR);
            } else {
                payload += buffer_[i];
            }
            // 20000 plain bytes are less than MAX_FRAME and so arrive whole here, yet exceed
            // MAX_PAYLOAD.
            fits = fits && payload.size() <= MAX_PAYLOAD;
        }
        bool matches = checksum_matches(buffer_[end + 1], buffer_[end + 2], sum);
        buffer_.erase(0, end + 1 + CHECKSUM_DIGITS);
        // A wrong checksum goes before the size, since a damaged packet is to be sent again.
        if (!matches) {
            return Input{Input::Kind::bad_packet, {}};
        }
        if (!fits) {
            return Input{Input::Kind::too_long, {}};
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
            // '#' (0x23) goes out as '}' and 0x03. The sum takes the changed byte, as the receiver
            // will; an empty payload gives "$#00".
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
