/*
 * Checks the kernel calls that dbg_printf and dbg_puts make, not just the text that results. Each
 * test creates a FakeKernel before printing and then reads the calls it recorded; pieces() turns
 * them into a list of strings. Literal bytes and digits are expected one per call, a %s argument
 * whole in a single call. The remaining tests look at the pointer handed over, a null string and a
 * format that ends in a percent sign.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "guarded_bytes.h"
#include "kernlib/sys_debug.h"

namespace {

using namespace kernlib;
using fakes::FakeKernel;

using Printer = void (*)(const char* fmt, ...);

// The strings of the dbg_puts calls, one per kernel call.
std::vector<std::string> pieces(const FakeKernel& kernel) {
    std::vector<std::string> found;
    for (const fakes::KernelCall& call : kernel.calls()) {
        // A wrong call number is reported without stopping, so the caller still gets the full list
        // to compare.
        EXPECT_EQ(call.number, fn::dbg_puts);
        found.push_back(call.bytes);
    }
    return found;
}

// Splits by char, not by character: a two-byte UTF-8 sequence gives two strings.
std::vector<std::string> one_call_per_byte(const std::string& text) {
    std::vector<std::string> found;
    for (char c : text) {
        found.push_back(std::string(1, c));
    }
    return found;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Contains directives of its own, which must come out untouched when it is an argument. If they
// were interpreted, the %d inside would consume the next argument.
const char percent_text[] = "50%d of %s";

struct PrintCase {
    const char* name;
    // The lambda carries its own arguments, because their number and types differ from case to
    // case.
    std::function<void(Printer)> print;
    std::vector<std::string> expected;
};

// %x shows the 32-bit two's complement pattern in capitals without leading zeros, so -5 becomes
// FFFFFFFB. An unknown letter after % is dropped, the % is printed and no argument is used:
// "%5d|%d" with 9 loses the 5, prints d as plain text and ends as "%d|9". An empty string argument
// still makes a call, while an empty format makes none.
const PrintCase print_cases[] = {
    {"receive port message", [](Printer p) { p("  receive port is %d\n", 100); },
     one_call_per_byte("  receive port is 100\n")},
    {"d of -5", [](Printer p) { p("%d", -5); }, {"-", "5"}},
    {"d of INT_MIN", [](Printer p) { p("%d", INT_MIN); }, one_call_per_byte("-2147483648")},
    {"d of INT_MAX", [](Printer p) { p("%d", INT_MAX); }, one_call_per_byte("2147483647")},
    {"d of 0", [](Printer p) { p("%d", 0); }, {"0"}},
    {"d of 255", [](Printer p) { p("%d", 255); }, {"2", "5", "5"}},
    {"d of -1", [](Printer p) { p("%d", -1); }, {"-", "1"}},
    {"x of -5", [](Printer p) { p("%x", -5); }, one_call_per_byte("FFFFFFFB")},
    {"x of INT_MIN", [](Printer p) { p("%x", INT_MIN); }, one_call_per_byte("80000000")},
    {"x of 0", [](Printer p) { p("%x", 0); }, {"0"}},
    {"x of 255", [](Printer p) { p("%x", 255); }, {"F", "F"}},
    {"x of -1", [](Printer p) { p("%x", -1); }, one_call_per_byte("FFFFFFFF")},
    {"x of 0xABCDEF", [](Printer p) { p("%x", 0xABCDEF); }, one_call_per_byte("ABCDEF")},
    {"o takes no argument", [](Printer p) { p("%o%d", 7); }, {"%", "7"}},
    {"no widths", [](Printer p) { p("%5d|%d", 9); }, one_call_per_byte("%d|9")},
    {"doubled percent", [](Printer p) { p("100%%%d", 1); }, one_call_per_byte("100%1")},
    {"s in one call", [](Printer p) { p("<%s>", "driver.ramdisk"); }, {"<", "driver.ramdisk", ">"}},
    {"s holding a percent sign",
     [](Printer p) { p("%s%d", percent_text, 3); },
     {percent_text, "3"}},
    {"empty s still one call", [](Printer p) { p("%s|", ""); }, {"", "|"}},
    {"mixed", [](Printer p) { p("RD: %s %x-%d", "size", 0x1F, -20); },
     join(join(one_call_per_byte("RD: "), {"size"}), one_call_per_byte(" 1F--20"))},
    {"high bytes go out whole", [](Printer p) { p("\xC3\xA9"); }, {"\xC3", "\xA9"}},
    {"empty format", [](Printer p) { p(""); }, {}},
};

TEST(DebugPrint, FormatsWithOneKernelCallPerByteAndOnePerString) {
    for (const PrintCase& c : print_cases) {
        SCOPED_TRACE(c.name);
        FakeKernel kernel;
        c.print(dbg_printf);
        EXPECT_EQ(pieces(kernel), c.expected);
    }
}

TEST(DebugPrint, TheReceivePortMessageIs22Calls) {
    FakeKernel kernel;
    dbg_printf("  receive port is %d\n", 100);
    // 18 bytes before the number, 3 digits and the newline.
    EXPECT_EQ(kernel.calls().size(), 22u);
}

TEST(DebugPrint, AStringArgumentIsHandedOverAsItIs) {
    FakeKernel kernel;
    dbg_printf("%s", percent_text);
    ASSERT_EQ(kernel.calls().size(), 1u);
    // Call words have type W, so the expected address gets the same cast; a copy of the string at
    // another address would fail here.
    EXPECT_EQ(kernel.calls()[0].words[0],
              static_cast<W>(reinterpret_cast<uintptr_t>(percent_text)));
}

TEST(DebugPrint, ANullStringArgumentIsHandedOverAndRefusedWithoutStoppingThePrint) {
    FakeKernel kernel;
    EXPECT_EQ(dbg_puts(nullptr), E_MACV);
    dbg_printf("<%s>", static_cast<const char*>(nullptr));
    // One call from dbg_puts, then "<", the null string and ">", so the null pointers are in calls
    // 0 and 2.
    ASSERT_EQ(kernel.calls().size(), 4u);
    EXPECT_EQ(kernel.calls()[0].words[0], 0);
    EXPECT_EQ(kernel.calls()[2].words[0], 0);
    EXPECT_EQ(kernel.console(), "<>");
}

TEST(DebugPrint, ALoneTrailingPercentSignPrintsItselfAndReadsNothingPastTheNul) {
    // The NUL is the last readable byte: one byte further faults.
    const std::string formats[] = {"%", "ab%", "%d%"};
    for (const std::string& format : formats) {
        SCOPED_TRACE(format);
        // The NUL is appended explicitly because GuardedBytes copies size() bytes, which would
        // leave out the string's own terminator.
        GuardedBytes guarded(format + '\0');
        ASSERT_NE(guarded.data(), nullptr);
        FakeKernel kernel;
        // Only "%d%" uses the 4; the other formats ignore the surplus argument.
        dbg_printf(guarded.data(), 4);
        std::string expected = format == "%d%" ? "4%" : format;
        EXPECT_EQ(pieces(kernel), one_call_per_byte(expected));
    }
}

}  // namespace
