/*
 * Runs nm and readelf as child processes and picks a symbol's address, or a section's address and
 * size, out of the text they print. Both lookups read the pipe to its end, keep the last line that
 * matches and close the pipe before they judge the result. A lookup that finds nothing records a
 * test failure but does not stop the caller, which goes on with zeros.
 */
#include "fixture_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace emulator_test {

std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

std::uint32_t symbol_address(const std::string& program, const std::string& symbol) {
    std::string command = "nm '" + program + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return 0;
    }
    char line[512];
    std::uint32_t found = 0;
    bool seen = false;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, kind, name;
        // A line of nm without an address, as for an undefined symbol, has too few fields and is
        // passed over.
        if (fields >> address >> kind >> name && name == symbol) {
            found = static_cast<std::uint32_t>(std::stoul(address, nullptr, 16));
            seen = true;
        }
    }
    pclose(pipe);
    if (!seen) {
        ADD_FAILURE() << program << " has no symbol " << symbol;
    }
    return found;
}

Section section(const std::string& program, const std::string& name) {
    std::string command = "readelf -SW '" + program + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    char line[512];
    Section found = {};
    bool seen = false;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // "  [23] .got.plt  PROGBITS  8001bff4 01aff4 000174 ..."
        std::string text = line;
        std::size_t bracket = text.find(']');
        if (bracket == std::string::npos) {
            continue;
        }
        // Parsing starts behind the bracket because readelf pads the number: "[ 5]" would split
        // into two fields where "[23]" is one.
        std::istringstream fields(text.substr(bracket + 1));
        std::string section_name, type, address, offset, size;
        if (fields >> section_name >> type >> address >> offset >> size && section_name == name) {
            // The offset is read only to reach the size: the line above gives 0x8001bff4 and
            // 0x174.
            found = {static_cast<std::uint32_t>(std::stoul(address, nullptr, 16)),
                     static_cast<std::uint32_t>(std::stoul(size, nullptr, 16))};
            seen = true;
        }
    }
    pclose(pipe);
    if (!seen) {
        ADD_FAILURE() << program << " has no section " << name;
    }
    return found;
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

}  // namespace emulator_test
