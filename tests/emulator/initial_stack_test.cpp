// The initial stack, read back as the program reads it.
#include <gtest/gtest.h>

#include <cstring>

#include "machine/initial_stack.h"

namespace emulator_test {
namespace {

// Builds stack images with build_initial_stack and reads them back using guest addresses alone, as
// an entered program would. Reader turns each address into an offset from esp, the lowest address
// of the image, whose last byte lies just below TOP. The first test follows the entry words to the
// two pointer arrays and from there to the strings; the second checks that a stack too small for
// its contents yields no image.
constexpr std::uint32_t TOP = 0x07FF0000;
constexpr std::uint32_t SIZE = 0x10000;

struct Reader {
    const emulator::InitialStack& stack;
    std::uint32_t top;

    std::uint32_t word(std::uint32_t address) const {
        EXPECT_GE(address, stack.esp);
        EXPECT_LE(address + 4, top);
        std::uint32_t w = 0;
        // EXPECT_GE and EXPECT_LE only record a failure and go on, so the bounds are tested again
        // before the copy. A bad address gives 0, which also ends the loop in strings().
        if (address >= stack.esp && address + 4 <= top) {
            std::memcpy(&w, stack.bytes.data() + (address - stack.esp), 4);
        }
        return w;
    }
    std::string string(std::uint32_t address) const {
        std::string s;
        for (; address < top && stack.bytes[address - stack.esp] != 0; ++address) {
            s += static_cast<char>(stack.bytes[address - stack.esp]);
        }
        EXPECT_LT(address, top) << "a string runs to the top of the stack";
        return s;
    }
    std::vector<std::string> strings(std::uint32_t array) const {
        std::vector<std::string> list;
        // A null pointer ends the array and is not added. The cap of 1000 entries stops the walk
        // if the null is missing.
        for (std::uint32_t p; (p = word(array)) != 0 && list.size() < 1000; array += 4) {
            list.push_back(string(p));
        }
        return list;
    }
};

struct StackCase {
    std::vector<std::string> args;
    std::vector<std::string> env;
};

TEST(InitialStack, HoldsArgcArgvAndEnvpAsACdeclCallWould) {
    const StackCase cases[] = {
        {{"hello"}, {}},
        {{"hello", "a", "bc"}, {"HOME=/home/user", "X="}},
        {{"p", ""}, {""}},
        {{}, {"ONLY=env"}},
        {{"abc", "defg", "hijkl", "m"}, {"A=1", "B=22", "C=333"}},
    };
    for (const StackCase& c : cases) {
        std::optional<emulator::InitialStack> stack =
            emulator::build_initial_stack(TOP, SIZE, c.args, c.env);
        ASSERT_TRUE(stack);
        ASSERT_EQ(stack->esp + stack->bytes.size(), TOP);
        Reader r{*stack, TOP};
        EXPECT_EQ((stack->esp + 4) % 16, 0u) << "esp + 4 on a call site's boundary";
        EXPECT_EQ(r.word(stack->esp + 4), c.args.size());
        std::uint32_t argv = r.word(stack->esp + 8);
        std::uint32_t envp = r.word(stack->esp + 12);
        EXPECT_GT(argv, stack->esp + 12) << "the arrays lie above the entry words";
        EXPECT_EQ(r.strings(argv), c.args);
        EXPECT_EQ(r.strings(envp), c.env);
        EXPECT_EQ(r.word(argv + 4 * static_cast<std::uint32_t>(c.args.size())), 0u);
    }
}

TEST(InitialStack, RefusesWhatDoesNotFit) {
    std::vector<std::string> args = {"program", std::string(100, 'x')};
    // Two strings take 8 + 101 bytes. Three argv words, one envp word and four entry words add 32,
    // so 141 bytes fit in 256. The 121 bytes of the next string and its pointer raise that to 266.
    EXPECT_TRUE(emulator::build_initial_stack(TOP, 256, args, {}));
    args.push_back(std::string(120, 'y'));
    EXPECT_FALSE(emulator::build_initial_stack(TOP, 256, args, {}));
    // A top below the size it would need: nothing wraps around address 0.
    EXPECT_FALSE(emulator::build_initial_stack(64, SIZE, args, {}));
}

}  // namespace
}  // namespace emulator_test
