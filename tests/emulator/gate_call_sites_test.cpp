// Where the program's direct far calls through the two gates lie in its code.
#include "unicorn/gate_call_sites.h"

#include <gtest/gtest.h>

#include <vector>

namespace emulator_test {
namespace {

using emulator::Gate;

TEST(GateCallSites, FindsEachDirectFarCallThroughAGateWithItsGate) {
    const std::vector<std::uint8_t> code = {
        0x9A, 0,    0,    0,    0,    0x30, 0x00,  // 0: lcall $0x30, $0
        0x90,                                      // 7
        0x9A, 0x78, 0x56, 0x34, 0x12, 0x38, 0,     // 8: lcall $0x38, $0x12345678
        0x9A, 0,    0,    0,    0,    0x40, 0x00,  // 15: through a selector that is no gate
        0x9A, 0,    0,    0,    0,    0x30, 0x01,  // 22: selector 0x130
        0x9A, 0,    0,    0,    0,    0x30,        // 29: cut off at the end
    };
    auto size = static_cast<std::uint32_t>(code.size());
    std::vector<emulator::GateCallSite> sites =
        emulator::find_gate_calls(code.data(), size, 0x08048000, 64);
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].address, 0x08048000u);
    EXPECT_EQ(sites[0].gate, Gate::kernel);
    EXPECT_EQ(sites[1].address, 0x08048008u);
    EXPECT_EQ(sites[1].gate, Gate::lowlib);

    EXPECT_EQ(emulator::find_gate_calls(code.data(), size, 0x08048000, 1).size(), 1u)
        << "the limit";
    EXPECT_TRUE(emulator::find_gate_calls(code.data(), 6, 0x08048000, 64).empty())
        << "shorter than a far call";
}

}  // namespace
}  // namespace emulator_test
