// Where an address of the program lies in its source: the function and the file and line,
// from the DWARF debugging information of the program's ELF file, read with elfutils'
// libdw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct Dwarf;  // libdw's

namespace emulator {

class SourceLines {
  public:
    // Nothing when the file has no debugging information.
    static std::unique_ptr<SourceLines> open(const std::string& path);
    ~SourceLines();
    SourceLines(const SourceLines&) = delete;
    SourceLines& operator=(const SourceLines&) = delete;

    // "main (hello/main.cpp:9)": the innermost function, inlined ones included, and the
    // line; the file relative to the working directory when it lies below it. "main"
    // without line information, "" when nothing is known of the address.
    std::string describe(std::uint32_t address) const;

  private:
    SourceLines(int fd, ::Dwarf* dwarf) : fd_(fd), dwarf_(dwarf) {}
    int fd_;
    ::Dwarf* dwarf_;
};

}  // namespace emulator
