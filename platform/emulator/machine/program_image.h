// A program of the i386 build as the loader takes it: a static 32-bit ELF executable
// whose loadable segments lie in the image window, entered at its entry address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

struct Segment {
    std::uint32_t address;
    std::uint32_t memory_size;  // beyond file_size: zero-filled (.bss)
    std::uint32_t file_offset;
    std::uint32_t file_size;
    bool writable;
    bool executable;
};

struct ProgramImage {
    std::vector<std::uint8_t> file;
    std::uint32_t entry;
    std::vector<Segment> segments;  // in address order, no two sharing a page
};

// Why read_program could not take a file: there is none at the path (a shell reports
// that with 127), or what is there is no such program (126), a directory, a device or a
// file it cannot read included.
enum class ProgramFileError { missing, not_a_program };

// The largest file taken, debugging information included: far more than the image window.
constexpr std::uint32_t MAX_PROGRAM_FILE = 256u << 20;

// Each returns nothing and says why in error when the file is no such program; read_program
// also names the kind in *kind when kind is given.
std::optional<ProgramImage> parse_program(std::vector<std::uint8_t> file, std::string& error);
std::optional<ProgramImage> read_program(const std::string& path, std::string& error,
                                         ProgramFileError* kind = nullptr);

}  // namespace emulator
