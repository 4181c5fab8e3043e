/*
 * Fixes the results of the character tests and of atoi with tables of exact values. The character
 * tests must return exactly 1 or 0, and atoi must stop at the first character that does not belong
 * to the number.
 */
#include <gtest/gtest.h>

#include <climits>

#include "libc/stdlib.h"

namespace {

// The tests take the whole int: no value outside 0..255 passes, whatever its low byte.
TEST(CharacterTests, WholeIntValues) {
    // Tab, newline and space count as space, but 11 to 13 do not. Values such as 304 (256 + 48)
    // and -208 (-256 + 48) share their low byte with '0' and must still fail.
    struct Case {
        int c;
        int print;
        int space;
        int num;
    };
    const Case cases[] = {
        {0, 0, 0, 0},        {9, 0, 1, 0},       {10, 0, 1, 0},   {11, 0, 0, 0},   {12, 0, 0, 0},
        {13, 0, 0, 0},       {31, 0, 0, 0},      {32, 1, 1, 0},   {47, 1, 0, 0},   {48, 1, 0, 1},
        {53, 1, 0, 1},       {57, 1, 0, 1},      {58, 1, 0, 0},   {65, 1, 0, 0},   {126, 1, 0, 0},
        {127, 0, 0, 0},      {160, 0, 0, 0},     {255, 0, 0, 0},  {304, 0, 0, 0},  {288, 0, 0, 0},
        {256 + 65, 0, 0, 0}, {-1, 0, 0, 0},      {-208, 0, 0, 0}, {-224, 0, 0, 0}, {-56, 0, 0, 0},
        {INT_MIN, 0, 0, 0},  {INT_MAX, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c);
        EXPECT_EQ(libc::isprint(c.c), c.print);
        EXPECT_EQ(libc::isspace(c.c), c.space);
        EXPECT_EQ(libc::isnum(c.c), c.num);
    }
}

TEST(Atoi, OneMinusThenDigitsWrappingAt32Bits) {
    // No leading space or plus sign is skipped. Values wrap modulo 2 to the 32nd, so "4294967297"
    // gives 1 and "-2147483649" wraps round to INT_MAX.
    struct Case {
        const char* s;
        int value;
    };
    const Case cases[] = {
        {"-12", -12},
        {"--1", 0},
        {"+5", 0},
        {" 5", 0},
        {"\t5", 0},
        {"12ab", 12},
        {"5 ", 5},
        {"1-2", 1},
        {"", 0},
        {"-", 0},
        {"-x", 0},
        {"0", 0},
        {"-0", 0},
        {"007", 7},
        {"2048", 2048},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MIN},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MAX},
        {"4294967295", -1},
        {"4294967296", 0},
        {"4294967297", 1},
        {"12\xB0"
         "3",
         12},  // a high byte is negative, not a digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.s << '"');
        EXPECT_EQ(libc::atoi(c.s), c.value);
    }
}

}  // namespace
