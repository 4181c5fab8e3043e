#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "rdclient/number.h"

namespace {

using kernlib::W;

using rdclient::NUMBER_MALFORMED;
using rdclient::NUMBER_OK;
using rdclient::NUMBER_TOO_LARGE;

constexpr W UNTOUCHED = -7;
constexpr W REFUSED = UNTOUCHED;
constexpr W TOO_LARGE = -8;

struct Case {
    const char* text;
    W expected;  // REFUSED when the text is not a number, TOO_LARGE past 2147483647
};

template <std::size_t N>
void expect_parsed(const Case (&cases)[N]) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        W value = UNTOUCHED;
        rdclient::number_status status = rdclient::parse_number(c.text, &value);
        EXPECT_EQ(status, c.expected == REFUSED     ? NUMBER_MALFORMED
                          : c.expected == TOO_LARGE ? NUMBER_TOO_LARGE
                                                    : NUMBER_OK);
        // A refused text leaves the value as it was.
        EXPECT_EQ(value, c.expected == REFUSED || c.expected == TOO_LARGE ? UNTOUCHED : c.expected);
    }
}

TEST(NumberParsing, AcceptsOnlyWholeDecimalOrHexNumbersThatFitAnOffset) {
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"1024", 1024},
        {"010", 10},  // decimal, not octal
        {"2147483647", 0x7FFFFFFF},
        {"0002147483647", 0x7FFFFFFF},
        {"2147483648", TOO_LARGE},
        {"4294967296", TOO_LARGE},  // wraps to 0 in 32 bits
        {"4294967303", TOO_LARGE},  // wraps to 7
        {"99999999999999999999", TOO_LARGE},
        {"99999999999999999999x", REFUSED},
        {"0x0", 0},
        {"0x400", 1024},
        {"0X400", 1024},
        {"0xabcDEF", 0xABCDEF},
        {"0x7FFFFFFF", 0x7FFFFFFF},
        {"0x80000000", TOO_LARGE},
        {"0xFFFFFFFF", TOO_LARGE},
        {"0x100000007", TOO_LARGE},
        {"", REFUSED},
        {"0x", REFUSED},
        {"x10", REFUSED},
        {"-1", REFUSED},
        {"+1", REFUSED},
        {"-0", REFUSED},
        {" 1", REFUSED},
        {"1 ", REFUSED},
        {"12x", REFUSED},
        {"1e3", REFUSED},
        {"abc", REFUSED},
        {"0x1g", 1 << 30},  // g is no hex digit but the suffix
        {"0x1z", REFUSED},
        {"0xx1", REFUSED},
        {"00x1", REFUSED},
        {"0b101", REFUSED},
        {"1.5", REFUSED},
    };
    expect_parsed(cases);
}

TEST(NumberParsing, TakesOneSuffixForAPowerOf1024AndRefusesAResultPastTheLargestOffset) {
    const Case cases[] = {
        {"1K", 1024},
        {"1KiB", 1024},
        {"0K", 0},
        {"3M", 3 << 20},
        {"3MiB", 3 << 20},
        {"1G", 1 << 30},
        {"1GiB", 1 << 30},
        {"010K", 10240},  // decimal, not octal
        {"0x10K", 16384},
        {"0X1G", 1 << 30},
        {"2097151K", 0x7FFFFC00},
        {"2097152K", TOO_LARGE},  // 2 GiB, one past the largest offset
        {"2047M", 2047 << 20},
        {"2048M", TOO_LARGE},
        {"2G", TOO_LARGE},
        {"4G", TOO_LARGE},        // wraps to 0 in 32 bits
        {"4194305K", TOO_LARGE},  // wraps to 1024
        {"0x7FFFFFFFK", TOO_LARGE},
        {"99999999999999999999K", TOO_LARGE},
        {"K", REFUSED},
        {"0xK", REFUSED},
        {"1k", 1024},  // lower case as well, as other tools take sizes
        {"3m", 3 << 20},
        {"1g", 1 << 30},
        {"0x10k", 16384},
        {"2097152k", TOO_LARGE},
        {"2g", TOO_LARGE},
        {"k", REFUSED},
        {"1Ki", REFUSED},
        {"1KB", REFUSED},
        {"1kiB", REFUSED},  // the lower case is the single letter's only
        {"1kib", REFUSED},
        {"1mib", REFUSED},
        {"1KIB", REFUSED},
        {"1KiBs", REFUSED},
        {"1KK", REFUSED},
        {"1MK", REFUSED},
        {"1 K", REFUSED},
        {"1T", REFUSED},
        {"1B", REFUSED},
        {"-1K", REFUSED},
    };
    expect_parsed(cases);
}

}  // namespace
