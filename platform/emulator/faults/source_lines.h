// Where an address of the program lies in its source: the function and the file and line,
// from the DWARF debugging information of the program's ELF file, read with elfutils'
// libdw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Dwarf;  // libdw's
struct Elf;    // libelf's

namespace emulator {

class SourceLines {
  public:
    // From the program file's bytes, which must outlive it (read from memory: the
    // program's descriptors stay as they are). Nothing without debugging information.
    static std::unique_ptr<SourceLines> open(const std::vector<std::uint8_t>& file);
    ~SourceLines();
    SourceLines(const SourceLines&) = delete;
    SourceLines& operator=(const SourceLines&) = delete;

    // "main (hello/main.cpp:9)": the innermost function, inlined ones included, and the
    // line; the file relative to the working directory when it lies below it. "main"
    // without line information, "" when nothing is known of the address.
    std::string describe(std::uint32_t address) const;

  private:
    SourceLines(::Elf* elf, ::Dwarf* dwarf) : elf_(elf), dwarf_(dwarf) {}
    ::Elf* elf_;
    ::Dwarf* dwarf_;
};

}  // namespace emulator
