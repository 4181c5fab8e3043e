/*
 * Turns the text of one packet into a Command that the session can switch on, without touching the
 * program. parse_command picks the request by its first letter and hands the rest to a Scanner,
 * which takes numbers, separators and hex bytes from the front and remembers whether a step
 * failed. Requests with parsed arguments end in checked, which gives malformed for a failed step
 * or for text left over. Whether an address or register number exists is left to the code that
 * carries the command out.
 */
#include "gdb/gdb_command.h"

#include "gdb/gdb_packet.h"

namespace emulator::gdb {
namespace {

using Kind = Command::Kind;

// The other fields keep their defaults, so resume_at is unset and signal 0 until a parser fills
// them in.
Command of(Kind kind) {
    Command c;
    c.kind = kind;
    return c;
}

// Takes the text apart from the front; every step fails once one has failed.
class Scanner {
  public:
    // Holds only a view: the payload must outlive the Scanner. Copies advance on their own, so a
    // helper that takes one by value leaves the caller's where it was.
    explicit Scanner(std::string_view text) : text_(text) {}

    bool ok() const { return ok_; }
    bool done() const { return text_.empty(); }
    std::string_view rest() const { return text_; }

    // A hex number of 1 to 8 digits.
    std::uint32_t number() {
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (digits < text_.size() && hex_digit(text_[digits]) >= 0) {
            value = value << 4 | static_cast<std::uint32_t>(hex_digit(text_[digits]));
            ++digits;
        }
        // A ninth digit has already pushed the first out of the 32-bit value, so the value counts
        // only while ok() holds. All the digits are still removed, leaving the text at the
        // separator.
        if (digits == 0 || digits > 8) {
            ok_ = false;
        }
        text_.remove_prefix(digits);
        return value;
    }

    // A mismatch leaves the text where it is and only clears ok_, which nothing sets again;
    // callers can therefore run all their steps and test once at the end.
    void expect(char c) {
        if (text_.empty() || text_[0] != c) {
            ok_ = false;
            return;
        }
        text_.remove_prefix(1);
    }

    // For an optional separator: its absence is no failure, unlike in expect.
    bool take(char c) {
        if (!text_.empty() && text_[0] == c) {
            text_.remove_prefix(1);
            return true;
        }
        return false;
    }

    // Decodes everything that is left, so it must be the last step. Empty text gives an empty
    // string and is no failure.
    std::string bytes() {
        std::optional<std::string> decoded = hex_decode(text_);
        text_ = {};
        if (!decoded) {
            ok_ = false;
            return {};
        }
        return *decoded;
    }

  private:
    std::string_view text_;
    bool ok_ = true;
};

// Leftover text counts as an error too: "g1" is malformed although "g" is a whole request.
Command checked(Command command, const Scanner& s) {
    if (!s.ok() || !s.done()) {
        return of(Kind::malformed);
    }
    return command;
}

// c [address], s [address], C signal [;address], S signal [;address]
Command resume(char letter, Scanner s) {
    // "C0b;8048000" gives signal 11 and resume_at 0x8048000; a plain "s" gives step alone, and the
    // program goes on from its present EIP.
    Command c = of(Kind::resume);
    c.step = letter == 's' || letter == 'S';
    if (letter == 'C' || letter == 'S') {
        c.signal = static_cast<int>(s.number());
        if (s.ok() && c.signal > 0xFF) {
            return of(Kind::malformed);
        }
        if (s.take(';')) {
            c.resume_at = s.number();
        }
    } else if (!s.done()) {
        c.resume_at = s.number();
    }
    return checked(c, s);
}

// Z0/Z1 and z0/z1: address,kind, perhaps followed by conditions, which are not offered.
Command breakpoint(bool add, Scanner s) {
    std::uint32_t type = s.number();
    // Unsupported, not malformed, because the empty answer is how gdb learns that a stub lacks a
    // request. A type that did not parse goes on and ends as malformed in checked.
    if (s.ok() && type > 1) {
        return of(Kind::unsupported);  // watchpoints
    }
    Command c = of(add ? Kind::add_breakpoint : Kind::remove_breakpoint);
    s.expect(',');
    c.address = s.number();
    s.expect(',');
    c.length = s.number();  // the kind: the breakpoint's size in bytes
    // "Z0,8048123,1" gives address 0x8048123 and length 1. Conditions after the kind are left over
    // and make the request malformed.
    return checked(c, s);
}

// Takes the whole payload with its 'q', since the names are compared in full. The feature list
// that gdb appends to qSupported is not looked at.
Command query(std::string_view payload) {
    auto starts = [&](std::string_view prefix) {
        return payload.substr(0, prefix.size()) == prefix;
    };
    if (starts("qSupported")) {
        return of(Kind::supported);
    }
    if (payload == "qAttached" || starts("qAttached:")) {
        return of(Kind::attached);
    }
    if (payload == "qC") {
        return of(Kind::current_thread);
    }
    if (payload == "qfThreadInfo") {
        return of(Kind::first_threads);
    }
    if (payload == "qsThreadInfo") {
        return of(Kind::next_threads);
    }
    // "qXfer:features:read:target.xml:0,3fff" gives the annex target.xml in bytes, offset 0 in
    // address and 0x3fff in length. Reads of other qXfer objects fall through to unsupported.
    constexpr std::string_view features = "qXfer:features:read:";
    if (starts(features)) {
        std::string_view rest = payload.substr(features.size());
        std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) {
            return of(Kind::malformed);
        }
        Command c = of(Kind::read_features);
        c.bytes = std::string(rest.substr(0, colon));
        Scanner s(rest.substr(colon + 1));
        c.address = s.number();
        s.expect(',');
        c.length = s.number();
        return checked(c, s);
    }
    return of(Kind::unsupported);
}

}  // namespace

// An empty payload must be answered before payload[0] is read.
Command parse_command(std::string_view payload) {
    if (payload.empty()) {
        return of(Kind::unsupported);
    }
    char letter = payload[0];
    Scanner s(payload.substr(1));
    switch (letter) {
        case '?':
            return checked(of(Kind::halt_reason), s);
        case 'g':
            return checked(of(Kind::read_registers), s);
        case 'G': {
            Command c = of(Kind::write_registers);
            c.bytes = s.bytes();
            return checked(c, s);
        }
        case 'p': {
            Command c = of(Kind::read_register);
            // The register number is hex as well: "p8" is EIP and "p10" is register 16, st0. The
            // range is tested where the registers are read.
            c.address = s.number();
            return checked(c, s);
        }
        case 'P': {
            Command c = of(Kind::write_register);
            c.address = s.number();
            s.expect('=');
            c.bytes = s.bytes();
            return checked(c, s);
        }
        case 'm': {
            Command c = of(Kind::read_memory);
            c.address = s.number();
            s.expect(',');
            c.length = s.number();
            return checked(c, s);
        }
        case 'M': {
            Command c = of(Kind::write_memory);
            c.address = s.number();
            s.expect(',');
            c.length = s.number();
            s.expect(':');
            c.bytes = s.bytes();
            // The session passes bytes.data() together with length to the target, so a length
            // beyond the decoded bytes would read past the string. "M8048000,2:9090" passes: two
            // bytes announced, two decoded.
            if (s.ok() && c.bytes.size() != c.length) {
                return of(Kind::malformed);
            }
            return checked(c, s);
        }
        case 'Z':
        case 'z':
            return breakpoint(letter == 'Z', s);
        case 'c':
        case 's':
        case 'C':
        case 'S':
            return resume(letter, s);
        case 'k':
            return of(Kind::kill);
        case 'D':
            // "D" or "D;pid": one process either way.
            return of(Kind::detach);
        // The thread named in H and T is ignored: the session reports a single thread and answers
        // OK to both.
        case 'H':
            return of(Kind::set_thread);
        case 'T':
            return of(Kind::thread_alive);
        case 'q':
            return query(payload);
        default:
            return of(Kind::unsupported);
    }
}

std::string hex_encode(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // A plain char may be signed; without the cast 0x90 would be negative and index before the
        // digits.
        auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_digit(hex[i]);
        int low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "9a" becomes 9 << 4 | 10, the byte 0x9A. Empty input skips the loop and gives an empty
        // string, not nullopt.
        out += static_cast<char>(high << 4 | low);
    }
    return out;
}

}  // namespace emulator::gdb
