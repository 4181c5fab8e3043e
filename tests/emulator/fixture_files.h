// The fixture programs of these tests and the addresses of their labels.
#pragma once

#include <cstdint>
#include <string>

namespace emulator_test {

std::string fixture(const std::string& name);

// The address of a symbol of a program, from nm; fails the test when there is none.
std::uint32_t symbol_address(const std::string& program, const std::string& symbol);

std::string hex(std::uint32_t value);  // as the loader writes addresses: 0x%08x

// A program of the i386 build, by its path under the build directory.
std::string i386_program(const std::string& relative);
// Whether it is there. A developer who has not built the i386 configuration gets a skip
// that says so; scripts/test sets REQUIRE_I386_BUILD=1, and there a missing file fails.
bool i386_program_built(const std::string& file);

#define REQUIRE_I386_PROGRAM(file)                                                      \
    do {                                                                                \
        if (!::emulator_test::i386_program_built(file)) {                               \
            if (!::testing::Test::HasFailure()) {                                       \
                GTEST_SKIP() << (file) << " is missing; build the i386 configuration "  \
                             << "(cmake --preset i386 && cmake --build --preset i386)"; \
            }                                                                           \
            return;                                                                     \
        }                                                                               \
    } while (false)

}  // namespace emulator_test
