#include <gtest/gtest.h>

#include "tools/rdclient/number.h"

namespace {

using kernlib::W;

constexpr W UNTOUCHED = -7;
constexpr W REFUSED = UNTOUCHED;

struct Case {
    const char* text;
    W expected;  // REFUSED when the text is not a number
};

TEST(NumberParsing, AcceptsOnlyWholeDecimalOrHexNumbersThatFitAnOffset) {
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"1024", 1024},
        {"010", 10},  // decimal, not octal
        {"2147483647", 0x7FFFFFFF},
        {"0002147483647", 0x7FFFFFFF},
        {"2147483648", REFUSED},
        {"4294967296", REFUSED},  // wraps to 0 in 32 bits
        {"4294967303", REFUSED},  // wraps to 7
        {"99999999999999999999", REFUSED},
        {"0x0", 0},
        {"0x400", 1024},
        {"0X400", 1024},
        {"0xabcDEF", 0xABCDEF},
        {"0x7FFFFFFF", 0x7FFFFFFF},
        {"0x80000000", REFUSED},
        {"0xFFFFFFFF", REFUSED},
        {"0x100000007", REFUSED},
        {"", REFUSED},
        {"0x", REFUSED},
        {"x10", REFUSED},
        {"-1", REFUSED},
        {"+1", REFUSED},
        {"-0", REFUSED},
        {" 1", REFUSED},
        {"1 ", REFUSED},
        {"12x", REFUSED},
        {"64k", REFUSED},
        {"1e3", REFUSED},
        {"abc", REFUSED},
        {"0x1g", REFUSED},
        {"0xx1", REFUSED},
        {"00x1", REFUSED},
        {"0b101", REFUSED},
        {"1.5", REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        W value = UNTOUCHED;
        bool accepted = rdclient::parse_number(c.text, &value);
        EXPECT_EQ(accepted, c.expected != REFUSED);
        EXPECT_EQ(value, c.expected);  // a refused text leaves the value as it was
    }
}

}  // namespace
