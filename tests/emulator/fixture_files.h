// The fixture programs of these tests and the addresses of their labels.
#pragma once

#include <cstdint>
#include <string>

#include "support/i386_files.h"

namespace emulator_test {

std::string fixture(const std::string& name);

// The address of a symbol of a program, from nm; fails the test when there is none.
std::uint32_t symbol_address(const std::string& program, const std::string& symbol);

struct Section {
    std::uint32_t address;
    std::uint32_t size;
};
// A section of a program, from readelf; fails the test when there is none.
Section section(const std::string& program, const std::string& name);

std::string hex(std::uint32_t value);  // as the loader writes addresses: 0x%08x

}  // namespace emulator_test
