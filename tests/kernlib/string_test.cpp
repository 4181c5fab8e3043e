/*
 * Pins down the exact behaviour of the kernel's string and character functions, including results
 * that differ from the usual C library ones. Most tests run a table of inputs with exact expected
 * values. Two helpers watch the memory around the strings: PageEnd makes a read past the end
 * fault, and Guarded shows stray writes by comparing the whole area around a destination. Bytes
 * from 128 up appear throughout because these functions treat them as negative values.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kernlib/string.h"

namespace {

using kernlib::W;

// Bytes placed at the very end of a readable page, with an unreadable page after them, so
// that a read past the last byte faults.
class PageEnd {
  public:
    // The bytes must fit in one page, since their start is counted back from its end. If the
    // mapping fails, the test is marked failed and data() stays null.
    explicit PageEnd(const std::string& bytes) : page_(sysconf(_SC_PAGESIZE)) {
        void* m =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            ADD_FAILURE() << "mmap failed";
            return;
        }
        base_ = static_cast<char*>(m);
        // Protection works on whole pages, which is why a second page is mapped just to be made
        // unreadable.
        mprotect(base_ + page_, page_, PROT_NONE);
        // With a 4096-byte page and 4 bytes of text, data_ points to offset 4092 and the first
        // byte after the text lies at 4096, in the protected page.
        data_ = base_ + page_ - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~PageEnd() {
        // base_ is still null when mmap failed, and then there is nothing to unmap.
        if (base_ != nullptr) {
            munmap(base_, 2 * page_);
        }
    }
    // The object owns its mapping. A copy would unmap the same pages a second time.
    PageEnd(const PageEnd&) = delete;
    PageEnd& operator=(const PageEnd&) = delete;

    const char* data() const { return data_; }

  private:
    size_t page_;
    char* base_ = nullptr;
    char* data_ = nullptr;
};

// A destination with guard bytes on both sides; bytes() is the whole area.
class Guarded {
  public:
    static constexpr size_t guard = 8;
    static constexpr unsigned char fill = 0xA5;

    explicit Guarded(size_t size) : bytes_(guard + size + guard, fill) {}

    // Points just past the front guard, so a write before the destination lands in the guard bytes
    // instead of foreign memory.
    char* dst() { return reinterpret_cast<char*>(bytes_.data() + guard); }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

    // The area as it should be: guards and unwritten bytes still `fill`, then `written`
    // at the start of the destination.
    std::vector<unsigned char> expect(const std::string& written) const {
        // The caller includes the NUL in `written` when one is expected. Bytes after it are
        // compared as fill, so padding would count as an error.
        std::vector<unsigned char> e(bytes_.size(), fill);
        std::memcpy(e.data() + guard, written.data(), written.size());
        return e;
    }

  private:
    std::vector<unsigned char> bytes_;
};

// Builds a string from numeric byte values; 200, for example, is stored as the byte that reads as
// -56 when signed.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

struct CompareCase {
    std::string a;
    std::string b;
    W n;  // for strncmp
    W expected;
};

// The result is the second string's byte minus the first's at the first difference, the reverse of
// the customary order. For 0x80 against 0x7F that is 127 - (-128) = 255, so the result does not
// fit in a byte.
TEST(StringCompare, StrcmpReturnsBMinusAAsSignedBytes) {
    const std::vector<CompareCase> cases = {
        {"a", "b", 0, 1},
        {"b", "a", 0, -1},
        {"ab", "abc", 0, 99},  // c against the NUL
        {"abc", "ab", 0, -99},
        {"", "", 0, 0},
        {"hello", "hello", 0, 0},
        {"a", "z", 0, 25},           // the whole difference, not its sign
        {"", bytes({200}), 0, -56},  // a NUL sorts after the bytes from 128 up
        {bytes({200}), "", 0, 56},
        {bytes({0x80}), bytes({0x7F}), 0, 255},
        {"x" + bytes({0xFF}), "xa", 0, 98},
        {"abc", "abd", 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kernlib::strcmp(c.a.c_str(), c.b.c_str()), c.expected)
            << '"' << c.a << "\" vs \"" << c.b << '"';
    }
}

// Positions are compared until a difference, a common NUL or the limit. "abc" and "abd" are equal
// for n = 2 and differ by 1 from n = 3 on, while a zero or negative n compares nothing and gives
// 0.
TEST(StringCompare, StrncmpComparesAtMostNPositions) {
    const std::vector<CompareCase> cases = {
        {"abc", "abd", 2, 0},  {"abc", "abd", 3, 1},       {"abc", "abd", 100, 1},
        {"abc", "abd", 0, 0},  {"abc", "xyz", -1, 0},      {"abc", "xyz", INT_MIN, 0},
        {"abc", "abc", 10, 0},  // both end together within the n positions
        {"", "", 5, 0},        {"ab", "abc", 5, 99},       {"abc", "ab", 3, -99},
        {"ab", "abc", 2, 0},   {"", bytes({200}), 1, -56}, {"a", "z", 1, 25},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kernlib::strncmp(c.a.c_str(), c.b.c_str(), c.n), c.expected)
            << '"' << c.a << "\" vs \"" << c.b << "\", n = " << c.n;
    }
}

TEST(StringCompare, StrncmpReadsNoFurtherThanNBytes) {
    PageEnd a("abcd");  // no NUL: the next byte is unreadable
    PageEnd b("abcd");
    EXPECT_EQ(kernlib::strncmp(a.data(), b.data(), 4), 0);
    // Differs in the last readable byte, which shows that position n - 1 is still compared: 'e' -
    // 'd' = 1.
    PageEnd c("abce");
    EXPECT_EQ(kernlib::strncmp(a.data(), c.data(), 4), 1);
}

TEST(StringCopy, StrcpyCopiesTheBytesAndTheNul) {
    const std::vector<std::string> sources = {"", "a", "hello", bytes({200, 0x80, 0xFF}),
                                              std::string(100, 'x')};
    for (const auto& src : sources) {
        // The string and its NUL leave three spare bytes before the rear guard, so a small overrun
        // shows up in either place.
        Guarded area(src.size() + 4);
        kernlib::strcpy(area.dst(), src.c_str());
        EXPECT_EQ(area.bytes(), area.expect(src + '\0')) << '"' << src << '"';
    }
}

// n counts the NUL, so n = 3 turns "hello" into "he" plus NUL. A NUL is written even for n of zero
// or below, which means that the destination needs room for one byte whatever n is.
TEST(StringCopy, StrncpyCopiesAtMostNMinusOneBytesAndAlwaysANul) {
    struct Case {
        std::string src;
        W n;
        std::string written;  // everything after it must stay untouched: no padding
    };
    const std::vector<Case> cases = {
        {"hello", 3, std::string("he\0", 3)},
        {"hello", 1, std::string(1, '\0')},
        {"hello", 0, std::string(1, '\0')},
        {"hello", -5, std::string(1, '\0')},
        {"hello", INT_MIN, std::string(1, '\0')},
        {"hello", 5, std::string("hell\0", 5)},
        {"hello", 6, std::string("hello\0", 6)},
        {"hello", 12, std::string("hello\0", 6)},
        {"", 8, std::string(1, '\0')},
        {bytes({200, 201}), 8, bytes({200, 201, 0})},
    };
    for (const auto& c : cases) {
        // Larger than the biggest n, 12, so a version that padded up to n would still write inside
        // the area and be seen by the comparison.
        Guarded area(16);
        kernlib::strncpy(area.dst(), c.src.c_str(), c.n);
        EXPECT_EQ(area.bytes(), area.expect(c.written)) << '"' << c.src << "\", n = " << c.n;
    }
}

// An embedded NUL ends the count, giving 2 for the five bytes of "ab\0cd". The 70000-byte string
// would come out wrong if the count were kept in 16 bits.
TEST(StringLength, StrlenCountsTheBytesBeforeTheNul) {
    struct Case {
        std::string s;
        W expected;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"a", 1},
        {"hello", 5},
        {std::string("ab\0cd", 5), 2},
        {bytes({200, 0xFF, 0x80}), 3},
        {std::string(70000, 'z'), 70000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kernlib::strlen(c.s.c_str()), c.expected);
    }
}

// A negative n becomes a huge limit, -1 being 4294967295, so the NUL decides and "abc" gives 3.
// This is the opposite of strncmp here, where a negative n means no bytes at all.
TEST(StringLength, StrnlenTakesNAsUnsigned) {
    struct Case {
        std::string s;
        W n;
        W expected;
    };
    const std::vector<Case> cases = {
        {"abc", 0, 0},  {"abc", 2, 2},   {"abc", 3, 3},       {"abc", 4, 3},
        {"abc", -1, 3}, {"", 5, 0},      {"abc", INT_MIN, 3}, {bytes({200, 201}), 1, 1},
        {"", 0, 0},     {"abc", 100, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kernlib::strnlen(c.s.c_str(), c.n), c.expected)
            << '"' << c.s << "\", n = " << c.n;
    }
}

TEST(StringLength, StrnlenReadsNoFurtherThanNBytes) {
    PageEnd text("abcdefgh");  // no NUL: the next byte is unreadable
    EXPECT_EQ(kernlib::strnlen(text.data(), 8), 8);
    EXPECT_EQ(kernlib::strnlen(text.data(), 0), 0);
    // Starts at the last readable byte, so looking for a NUL after it would fault.
    EXPECT_EQ(kernlib::strnlen(text.data() + 7, 1), 1);
}

struct CaseMapping {
    W c;
    W lower;
    W upper;
};

// The argument is reduced to its low byte before mapping: 321 is 256 + 65 and acts as 'A', while
// 200 has no case and comes back as -56. The characters next to both letter ranges, such as '@'
// and '[', guard the range limits.
TEST(CaseMapping, WorksOnTheLowByteAndSignExtends) {
    const std::vector<CaseMapping> cases = {
        {'Z', 'z', 'Z'},        {'A', 'a', 'A'}, {'a', 'a', 'A'}, {'z', 'z', 'Z'},
        {'@', '@', '@'},        {'[', '[', '['}, {'`', '`', '`'}, {'{', '{', '{'},
        {'5', '5', '5'},        {0, 0, 0},       {127, 127, 127}, {128, -128, -128},
        {200, -56, -56},        {255, -1, -1},   {-1, -1, -1},    {321, 'a', 'A'},  // low byte 65
        {353, 'a', 'A'},                                                            // low byte 97
        {-191, 'a', 'A'},                                                           // low byte 65
        {0x7FFFFF5A, 'z', 'Z'}, {INT_MIN, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kernlib::tolower(c.c), c.lower) << "tolower(" << c.c << ')';
        EXPECT_EQ(kernlib::toupper(c.c), c.upper) << "toupper(" << c.c << ')';
    }
}

TEST(CaseMapping, ChangesOnlyTheLettersOfEveryByte) {
    for (int byte = 0; byte < 256; ++byte) {
        int as_signed = static_cast<signed char>(byte);
        bool upper = byte >= 'A' && byte <= 'Z';
        bool lower = byte >= 'a' && byte <= 'z';
        // The added parts are multiples of 256, so they leave the low byte unchanged and must not
        // affect the result.
        for (int high : {0, 0x100, -0x100, 0x12345600}) {
            W c = high + byte;
            // Letters lie below 128 in both cases, so sign extension does not alter them; 'A'
            // gives 65 + 32 = 97.
            EXPECT_EQ(kernlib::tolower(c), upper ? byte + 32 : as_signed) << c;
            EXPECT_EQ(kernlib::toupper(c), lower ? byte - 32 : as_signed) << c;
        }
    }
}

}  // namespace
